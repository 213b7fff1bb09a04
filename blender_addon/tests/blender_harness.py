"""Runs Blender headless for the add-on's tests, with its user folders in a temporary folder.

As a program: blender_harness.py <script> [script arguments...] runs the script inside
`blender --background --factory-startup --python-exit-code 1` and exits with Blender's code.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, Optional

TESTS_FOLDER = Path(__file__).resolve().parent
ADDON_FOLDER = TESTS_FOLDER.parent  # holds the quiltra_blender_addon package
RUN_SCRIPT = ADDON_FOLDER / "run_blender_export.py"
BLENDER_TIMEOUT_SECONDS = 600


def blender_executable() -> str:
    executable = os.environ.get("QUILTRA_TEST_BLENDER") or shutil.which("blender")
    if not executable:
        raise FileNotFoundError("blender is not installed (scripts/install-deps installs it)")
    return executable


def xvfb_run_executable() -> str:
    executable = shutil.which("xvfb-run")
    if not executable:
        raise FileNotFoundError("xvfb-run is not installed (scripts/install-deps installs xvfb)")
    return executable


def blender_environment(user_folder: Path) -> dict:
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)  # scripts put the add-on on the search path themselves
    environment["HOME"] = str(user_folder)
    for name in ("CONFIG", "SCRIPTS", "DATAFILES", "RESOURCES", "EXTENSIONS"):
        folder = user_folder / f"blender_user_{name.lower()}"
        folder.mkdir(parents=True, exist_ok=True)
        environment[f"BLENDER_USER_{name}"] = str(folder)
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    return environment


def run_blender(arguments: List[str], user_folder: Optional[Path] = None,
                factory_startup: bool = True, python_exit_code: bool = True,
                display: bool = False) -> subprocess.CompletedProcess:
    """Blender in the background; standard output and error joined into `stdout` (text).

    `display` runs it on a virtual X display (xvfb-run), which EEVEE renders need for their
    OpenGL context.
    """
    with tempfile.TemporaryDirectory(prefix="quiltra_blender_user_") as fallback_folder:
        folder = Path(user_folder) if user_folder is not None else Path(fallback_folder)
        command = [blender_executable(), "--background"]
        if display:
            command[:0] = [xvfb_run_executable(), "-a"]
        if factory_startup:
            command.append("--factory-startup")
        if python_exit_code:
            command += ["--python-exit-code", "1"]
        return subprocess.run(command + list(arguments), env=blender_environment(folder),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=BLENDER_TIMEOUT_SECONDS)


def main(argv: List[str]) -> int:
    if len(argv) < 2:
        print(__doc__)
        return 2
    completed = run_blender(["--python", argv[1], "--"] + argv[2:])
    print(completed.stdout)
    return completed.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
