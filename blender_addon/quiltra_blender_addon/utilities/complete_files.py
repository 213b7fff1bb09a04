"""A file replaced only by a complete new one: a writer that fails or is stopped midway leaves the
earlier file as it was.

The file written is the one the user's path leads to: a symbolic link keeps pointing at its
target, which is replaced in its own folder. The new file keeps the earlier one's permissions. A
file the process cannot open for writing is refused and kept. A file with other hard links, or
in a folder that takes no new file, is written over in place once the complete new file exists,
so that every link sees it. Errors name the user's path, never a temporary one.

The temporary folder is beside the file, named after it; a writer that is killed leaves it
behind, and the next write of that file removes it. A folder is taken for such a leftover only
when it proves to be one: the writer makes its folder under a name of its own (ending in
".making"), locks and marks it there and only then gives it its name, and holds the lock for as
long as it writes, so a marked folder that nobody holds is a killed writer's. A ".making" folder
nobody holds is taken only when it holds nothing but a mark of that writer, whole or begun (a
writer killed before it renamed it), and only that mark is removed with it. Anything else of
those names (a user's folder, another program's, the folder of a writer that could not lock it)
is left alone.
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

from .interruptions import interruptions_held

try:
    import fcntl
except ImportError:  # Windows: a leftover temporary folder is not recognised as abandoned
    fcntl = None

_PARTIAL_SUFFIX = ".partial"
# The name a temporary folder is made and marked under, before it gets its own.
_MAKING_SUFFIX = ".making"
# A temporary folder's name: "." + the file name, cut to fit + "." + 8 characters + the suffix.
_NAME_MAX = 255
_PARTIAL_NAME_ROOM = _NAME_MAX - len(".." + "x" * 8 + _PARTIAL_SUFFIX)
# The mark a writer puts in its temporary folder once it holds the folder's lock.
_MARK_NAME = ".quiltra_blender_addon_export"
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


def _partial_stem(name: str) -> str:
    """The file name as its temporary folders carry it: a long one cut (at a character) so that
    the folder's name fits in a file name."""
    while len(os.fsencode(name)) > _PARTIAL_NAME_ROOM:
        name = name[:-1]
    return name


def _partial_name(name: str, suffix: str = _PARTIAL_SUFFIX) -> re.Pattern:
    """The temporary folders of a file name: ".<name>.<8 characters of mkdtemp>.partial" (or
    the suffix given)."""
    return re.compile(re.escape(f".{_partial_stem(name)}.") + r"[a-z0-9_]{8}" +
                      re.escape(suffix))


def _partial_of(making_name: str) -> str:
    """The name a folder made under making_name gets."""
    return making_name[:-len(_MAKING_SUFFIX)] + _PARTIAL_SUFFIX


def written_path_bytes(path) -> int:
    """The length in bytes of the path a write of path hands its writer: the file in its
    temporary folder beside the file the path leads to."""
    target = Path(os.path.realpath(path))
    folder = f".{_partial_stem(target.name)}.{'x' * 8}{_PARTIAL_SUFFIX}"
    return len(os.fsencode(str(target.parent / folder / target.name)))


def _mark(folder_name: str, file_name: str) -> bytes:
    """What the mark of a writer's temporary folder holds: the add-on, the file it writes and
    the folder's own name."""
    return os.fsencode(f"Temporary folder of the Quiltra Blender add-on's export of {file_name}\n"
                       f"{folder_name}\n")


def _write_mark(folder: int, folder_name: str, file_name: str) -> None:
    """The mark, into the folder open at the descriptor."""
    descriptor = os.open(_MARK_NAME, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NO_FOLLOW |
                         _CLOSE_ON_EXEC, 0o600, dir_fd=folder)
    try:
        os.write(descriptor, _mark(folder_name, file_name))
    finally:
        os.close(descriptor)


def _marked(folder: int, folder_name: str, file_name: str) -> bool:
    """Whether the folder open at the descriptor holds the mark of a writer of that file and
    that very folder (a plain file with exactly that text)."""
    expected = _mark(folder_name, file_name)
    try:
        descriptor = os.open(_MARK_NAME, os.O_RDONLY | _NO_FOLLOW | _NO_WAIT | _CLOSE_ON_EXEC,
                             dir_fd=folder)
    except OSError:
        return False
    try:
        return (stat.S_ISREG(os.fstat(descriptor).st_mode) and
                os.read(descriptor, len(expected) + 1) == expected)
    finally:
        os.close(descriptor)


def _holds_only_a_begun_mark(folder: int, folder_name: str, file_name: str) -> bool:
    """Whether the folder open at the descriptor holds nothing, or nothing but the mark of a
    writer of that file and that folder name, whole or begun (a plain file with the start of
    that text)."""
    entries = os.listdir(folder)
    if not entries:
        return True
    if entries != [_MARK_NAME]:
        return False
    expected = _mark(folder_name, file_name)
    try:
        descriptor = os.open(_MARK_NAME, os.O_RDONLY | _NO_FOLLOW | _NO_WAIT | _CLOSE_ON_EXEC,
                             dir_fd=folder)
    except OSError:
        return False
    try:
        return (stat.S_ISREG(os.fstat(descriptor).st_mode) and
                expected.startswith(os.read(descriptor, len(expected) + 1)))
    finally:
        os.close(descriptor)


def _lock(folder: Path) -> Optional[int]:
    """A descriptor holding an exclusive lock on the folder; None when the lock cannot be had
    (another process holds it, the system or the file system takes no such locks, the folder
    cannot be opened). A folder that is gone raises FileNotFoundError."""
    if fcntl is None:
        return None
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _CLOSE_ON_EXEC | _NO_FOLLOW)
    except FileNotFoundError:
        raise
    except OSError:
        return None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(descriptor)
        return None
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _remove_abandoned(target: Path) -> None:
    """Removes the temporary folders of the target that a killed writer left: marked, and held
    by no live writer; and folders it was making, with nothing in them but their mark."""
    partial, making = _partial_name(target.name), _partial_name(target.name, _MAKING_SUFFIX)
    try:
        entries = list(os.scandir(target.parent))
    except OSError:
        return
    for entry in entries:
        if not (partial.fullmatch(entry.name) or making.fullmatch(entry.name)):
            continue
        if not entry.is_dir(follow_symlinks=False):
            continue
        try:
            descriptor = _lock(Path(entry.path))
        except OSError:
            continue
        if descriptor is None:
            continue
        try:
            if not os.path.samestat(os.fstat(descriptor), os.lstat(entry.path)):
                continue
            if partial.fullmatch(entry.name):
                if _marked(descriptor, entry.name, target.name):
                    shutil.rmtree(entry.path, ignore_errors=True)
            elif _holds_only_a_begun_mark(descriptor, _partial_of(entry.name), target.name):
                if os.listdir(descriptor):
                    os.unlink(_MARK_NAME, dir_fd=descriptor)
                os.rmdir(entry.path)  # only while it is empty
        except OSError:
            pass  # gone or changed meanwhile
        finally:
            os.close(descriptor)


def _temporary_folder(target: Path):
    """(folder, its lock descriptor or None, whether it is beside the target). Beside the target
    when its folder takes one, else in the system's temporary folder (the file is then written
    over in place)."""
    try:
        make = _new_folder(target.parent, f".{_partial_stem(target.name)}.", target.name)
        beside = True
    except PermissionError:
        if not target.is_file():
            raise
        make = _new_folder(None, "quiltra_", target.name)
        beside = False
    return (*make, beside)


def _new_folder(parent: Optional[Path], prefix: str, file_name: str):
    """(a new folder, its lock descriptor or None). The folder is made under a name of its own,
    locked and marked there, and then given its name: so it is marked from the moment it has
    that name, and no clean-up takes it while it is written. One that cannot be locked is
    written unmarked. The clean-up of another writer may take a folder being made in the moment
    before it is locked: a folder taken is made again."""
    for _ in range(3):
        making = Path(tempfile.mkdtemp(prefix=prefix, suffix=_MAKING_SUFFIX, dir=parent))
        folder = making.with_name(_partial_of(making.name))
        lock = None
        try:
            lock = _lock(making)
            if lock is not None:
                if not os.path.samestat(os.fstat(lock), os.lstat(making)):
                    raise FileNotFoundError(errno.ENOENT, "taken by another writer's clean-up")
                _write_mark(lock, folder.name, file_name)
            # mkdtemp's name is unique among the making names only.
            if os.path.lexists(folder):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(folder))
            os.rename(making, folder)
            return folder, lock
        except BaseException as e:
            if lock is not None:
                os.close(lock)
            if not isinstance(e, FileNotFoundError):  # what is at its name now is not its own
                _remove_own(making)
            if not isinstance(e, (FileNotFoundError, FileExistsError)):
                raise
    raise FileNotFoundError(errno.ENOENT, "its temporary folder was taken while it was made")


def _remove_own(making: Path) -> None:
    """Removes a folder this writer was making, with the mark it may hold (nothing else)."""
    try:
        os.unlink(making / _MARK_NAME)
    except OSError:
        pass
    try:
        os.rmdir(making)
    except OSError:
        pass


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
    link sees it). Room is reserved first. Runs with interruptions held (see written_whole), so
    the file is never a mix of the two."""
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
        offset = 0
        while offset < size:
            chunk = new.read(_COPY_CHUNK)
            if not chunk:
                raise OSError(errno.EIO, "the new file shrank while it was copied")
            old.write(chunk)
            offset += len(chunk)
        old.truncate(size)
        old.flush()
        os.fsync(old.fileno())


@contextmanager
def written_whole(path: Path):
    """Yields a path in a new temporary folder, named as the file the user's path leads to; when
    the block ends without error, what was written there (the file and any file a writer puts
    beside it) replaces its namesakes beside that file. The folder is removed either way, and so
    are temporary folders of that file that a killed writer left. An interruption waits from
    before the folder is made until it is removed and its lock let go, except inside the block.

    The folder, not a temporary file name, since some writers name the files they put beside the
    file after it."""
    path = Path(path)
    target = Path(os.path.realpath(path))
    with interruptions_held() as holder:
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
            with holder.allowed():
                yield written
            try:
                # Checked again when it is replaced: the file may have changed meanwhile.
                earlier = _check_writable(target)
                for companion in folder.iterdir():
                    if companion.name not in (target.name, _MARK_NAME):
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
            try:
                shutil.rmtree(folder, ignore_errors=True)
            finally:
                if lock is not None:
                    os.close(lock)
