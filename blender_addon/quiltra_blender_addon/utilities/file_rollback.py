"""Putting files back when a build fails: after a failure, every file and folder at or under the
given paths is as it was before the build (what it made removed, what it overwrote or removed
restored byte for byte, with its times).

Copies of the files that were there are taken up front, in a temporary folder: the writers
rewrite files in place, so nothing short of a copy keeps the old bytes.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Dict, Iterable, List, Set


def _outermost(paths: Iterable[Path]) -> List[Path]:
    """Absolute paths, none of them inside another (that one already covers it)."""
    unique = sorted({Path(os.path.abspath(path)) for path in paths}, key=lambda p: len(p.parts))
    kept: List[Path] = []
    for path in unique:
        if not any(path.is_relative_to(outer) for outer in kept):
            kept.append(path)
    return kept


class _Snapshot:
    """The folders and files under the paths, each file copied into `backup`."""

    def __init__(self, paths: List[Path], backup: Path) -> None:
        self.folders: Set[Path] = set()
        self.files: Dict[Path, Path] = {}  # original -> its copy
        for path in paths:
            if path.is_dir() and not path.is_symlink():
                for root, folders, files in os.walk(path):
                    self.folders.add(Path(root))
                    for name in files:
                        self._copy(Path(root) / name, backup)
            elif path.exists() or path.is_symlink():
                self._copy(path, backup)

    def _copy(self, path: Path, backup: Path) -> None:
        copy = backup / str(len(self.files))
        shutil.copy2(path, copy, follow_symlinks=False)
        self.files[path] = copy

    def restore(self, paths: List[Path]) -> None:
        for path in paths:
            if path.is_dir() and not path.is_symlink():
                self._remove_new_entries(path)
            elif (path.exists() or path.is_symlink()) and path not in self.files:
                path.unlink()
        for folder in sorted(self.folders, key=lambda p: len(p.parts)):
            folder.mkdir(exist_ok=True)
        for path, copy in self.files.items():
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            elif path.is_symlink():
                path.unlink()
            shutil.copy2(copy, path, follow_symlinks=False)

    def _remove_new_entries(self, top: Path) -> None:
        if top not in self.folders:
            shutil.rmtree(top)
            return
        for root, folders, files in os.walk(top):
            for name in files:
                if Path(root) / name not in self.files:
                    (Path(root) / name).unlink()
            for name in list(folders):
                folder = Path(root) / name
                if folder not in self.folders:
                    if folder.is_symlink():
                        folder.unlink()
                    else:
                        shutil.rmtree(folder)
                    folders.remove(name)


@contextmanager
def files_restored_on_failure(paths: Iterable[Path]):
    """A failure inside the block puts `paths` back as they were (files or folders; a path
    that did not exist is removed again). A failure of the putting back itself is printed; the
    block's own error is the one raised."""
    paths = _outermost(paths)
    with tempfile.TemporaryDirectory(prefix="quiltra_files_before_") as backup:
        snapshot = _Snapshot(paths, Path(backup))
        try:
            yield
        except BaseException:
            try:
                snapshot.restore(paths)
            except OSError as e:
                print(f"Could not put back the files under {', '.join(map(str, paths))}: {e}")
            raise
