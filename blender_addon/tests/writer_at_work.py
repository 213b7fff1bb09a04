"""A writer of complete files at work in a child process, as an export in another Blender is:
its temporary folder exists while it writes and stays behind when it is killed."""

import os
import subprocess
from contextlib import contextmanager
from pathlib import Path

from blender_harness import ADDON_FOLDER

# The interpreter the add-on's plain tests run under (Blender's own guess at one may be none).
PYTHON = "/usr/bin/python3"

_WRITER = """
import sys
from quiltra_blender_addon.utilities.complete_files import written_whole
with written_whole(sys.argv[1]) as partial:
    partial.write_text("half")
    print(partial.parent, flush=True)
    sys.stdin.read()
"""


@contextmanager
def writer_at_work(path: Path):
    """Yields the temporary folder of a writer of path that is writing; the writer is killed
    when the block ends, and its folder left behind."""
    environment = dict(os.environ, PYTHONPATH=str(ADDON_FOLDER), PYTHONDONTWRITEBYTECODE="1")
    with subprocess.Popen([PYTHON, "-c", _WRITER, str(path)], env=environment,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as writer:
        try:
            folder = writer.stdout.readline().strip()
            if not folder:
                raise RuntimeError(f"the writer of {path} stopped before writing")
            yield Path(folder)
        finally:
            writer.kill()
            writer.wait()


def killed_writer_folder(path: Path) -> Path:
    """The temporary folder that a writer of path killed midway left."""
    with writer_at_work(path) as folder:
        return folder
