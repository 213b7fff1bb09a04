"""A file replaced only by a complete new one: a writer that fails or is stopped midway leaves the
earlier file as it was."""

from __future__ import annotations

import errno
import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path


@contextmanager
def written_whole(path: Path):
    """Yields a path of the same name in a new folder beside `path`; when the block ends without
    error, what was written there (the file and any file a writer puts beside it) is renamed over
    its place beside `path`. The folder is removed either way.

    The folder, not a temporary file name, since some writers name the files they put beside the
    file after it."""
    path = Path(path)
    if path.is_dir():
        # Found before writing: renaming over a folder would fail only at the end.
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
    folder = Path(tempfile.mkdtemp(prefix=f".{path.name}.", suffix=".partial", dir=path.parent))
    try:
        yield folder / path.name
        for written in folder.iterdir():
            os.replace(written, path.parent / written.name)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
