"""A file replaced only by a complete new one: a writer that fails or is stopped midway leaves the
earlier file as it was.

The file written is the one the user's path leads to: a symbolic link keeps pointing at its
target, which is replaced in its own folder. The new file keeps the earlier one's permissions. A
file the process cannot open for writing is refused and kept. A file with other hard links, or
in a folder that takes no new file, is written over in place once the complete new file exists,
so that every link sees it. Errors name the user's path, never a temporary one.
"""

from __future__ import annotations

import errno
import os
import re
import shutil
import stat
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Optional

try:
    import fcntl
except ImportError:  # Windows: a leftover temporary folder is not recognised as abandoned
    fcntl = None

_PARTIAL_SUFFIX = ".partial"
_COPY_CHUNK = 1 << 20
# Flags some systems lack (Windows) are left out there.
_NO_FOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOSE_ON_EXEC = getattr(os, "O_CLOEXEC", 0)
# Opening a FIFO for writing would wait for a reader.
_NO_WAIT = getattr(os, "O_NONBLOCK", 0)


def _error(error: OSError, path: Path) -> OSError:
    """The error of the same kind, named with the user's path."""
    code = error.errno if error.errno is not None else errno.EIO
    return OSError(code, error.strerror or os.strerror(code), str(path))


def _partial_name(name: str) -> re.Pattern:
    """The temporary folders of a file name: ".<name>.<8 characters of mkdtemp>.partial"."""
    return re.compile(re.escape(f".{name}.") + r"[a-z0-9_]{8}" + re.escape(_PARTIAL_SUFFIX))


def _lock(folder: Path) -> Optional[int]:
    """A descriptor holding an exclusive lock on the folder, None when another process holds it
    (or the system has no such locks)."""
    if fcntl is None:
        return None
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _CLOSE_ON_EXEC | _NO_FOLLOW)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _remove_abandoned(target: Path) -> None:
    """Removes the temporary folders of the target that no live writer holds (a writer that was
    killed): each holds its lock for as long as it writes."""
    pattern = _partial_name(target.name)
    try:
        entries = list(os.scandir(target.parent))
    except OSError:
        return
    for entry in entries:
        if not pattern.fullmatch(entry.name) or not entry.is_dir(follow_symlinks=False):
            continue
        try:
            descriptor = _lock(Path(entry.path))
        except OSError:
            continue
        if descriptor is None:
            continue
        try:
            shutil.rmtree(entry.path, ignore_errors=True)
        finally:
            os.close(descriptor)


def _temporary_folder(target: Path):
    """(folder, its lock descriptor or None, whether it is beside the target). Beside the target
    when its folder takes one, else in the system's temporary folder (the file is then written
    over in place)."""
    try:
        make = _new_folder(target.parent, f".{target.name}.")
        beside = True
    except PermissionError:
        if not target.is_file():
            raise
        make = _new_folder(None, "quiltra_")
        beside = False
    return (*make, beside)


def _new_folder(parent: Optional[Path], prefix: str):
    """(a new folder, its lock descriptor or None). Another writer's clean-up may take a folder
    in the moment before it is locked: a folder taken is made again."""
    for _ in range(3):
        folder = Path(tempfile.mkdtemp(prefix=prefix, suffix=_PARTIAL_SUFFIX, dir=parent))
        lock = None
        try:
            lock = _lock(folder)
            if lock is None or os.path.samestat(os.fstat(lock), os.stat(folder)):
                return folder, lock
        except FileNotFoundError:
            pass
        except BaseException:
            if lock is not None:
                os.close(lock)
            shutil.rmtree(folder, ignore_errors=True)
            raise
        if lock is not None:
            os.close(lock)
    raise FileNotFoundError(errno.ENOENT, "its temporary folder was taken while it was made")


def _check_writable(target: Path) -> Optional[os.stat_result]:
    """The target's status when it exists; fails when the process cannot open it for writing
    (its permissions, a read-only file system), the earlier file kept."""
    try:
        descriptor = os.open(target, os.O_WRONLY | _NO_WAIT | _CLOSE_ON_EXEC | _NO_FOLLOW)
    except FileNotFoundError:
        return None
    try:
        return os.fstat(descriptor)
    finally:
        os.close(descriptor)


def _sync(path: Path) -> None:
    with open(path, "r+b") as file:
        os.fsync(file.fileno())


def _write_over(source: Path, target: Path, earlier: os.stat_result) -> None:
    """Writes the complete new file over the earlier one in place (the same file, every hard
    link sees it). Room is reserved first; an interruption while copying is held back until the
    copy is whole, so the file is never a mix of the two."""
    with open(target, "r+b") as old, open(source, "rb") as new:
        now = os.fstat(old.fileno())
        if (now.st_dev, now.st_ino) != (earlier.st_dev, earlier.st_ino):
            raise FileExistsError(errno.EEXIST, "another file took its place while writing")
        size = os.fstat(new.fileno()).st_size
        if size > now.st_size and hasattr(os, "posix_fallocate"):
            try:
                os.posix_fallocate(old.fileno(), 0, size)
            except OSError:
                os.ftruncate(old.fileno(), now.st_size)
                raise
        interrupted = None
        offset = 0
        while offset < size:
            try:
                new.seek(offset)
                chunk = new.read(_COPY_CHUNK)
                if not chunk:
                    raise OSError(errno.EIO, "the new file shrank while it was copied")
                old.seek(offset)
                old.write(chunk)
                offset += len(chunk)
            except KeyboardInterrupt as e:
                interrupted = e  # the same chunk is written again from its start
        old.truncate(size)
        old.flush()
        os.fsync(old.fileno())
    if interrupted is not None:
        raise interrupted


@contextmanager
def written_whole(path: Path):
    """Yields a path in a new temporary folder, named as the file the user's path leads to; when
    the block ends without error, what was written there (the file and any file a writer puts
    beside it) replaces its namesakes beside that file. The folder is removed either way, and so
    are temporary folders of that file that a killed writer left.

    The folder, not a temporary file name, since some writers name the files they put beside the
    file after it."""
    path = Path(path)
    target = Path(os.path.realpath(path))
    try:
        if target.is_dir():
            # Found before writing: renaming over a folder would fail only at the end.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        _check_writable(target)
        _remove_abandoned(target)
        folder, lock, beside = _temporary_folder(target)
    except OSError as e:
        raise _error(e, path) from e
    try:
        written = folder / target.name
        yield written
        try:
            # Checked again when it is replaced: the file may have changed meanwhile.
            earlier = _check_writable(target)
            for companion in folder.iterdir():
                if companion.name != target.name:
                    os.replace(companion, target.parent / companion.name)
            if earlier is not None and (earlier.st_nlink > 1 or not beside):
                _write_over(written, target, earlier)
            else:
                if earlier is not None:
                    os.chmod(written, stat.S_IMODE(earlier.st_mode))
                _sync(written)
                os.replace(written, target)
        except OSError as e:
            raise _error(e, path) from e
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if lock is not None:
            os.close(lock)
