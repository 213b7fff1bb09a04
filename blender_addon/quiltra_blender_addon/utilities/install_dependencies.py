"""Optional packages of the add-on: checked when the add-on is enabled, and the missing ones
installed with the package installer of the interpreter that runs the add-on (no bpy).

A dependency is a text (a requirement handed to the installer unchanged, and its own name) or a
map with an optional "name" and a source: "git" (repository URL, optional "branch", default
"main") or "path" (local repository or package, optional "branch"). Nothing here raises: every
failure is printed, and the add-on's registration goes on.

Children run the interpreter Blender embeds, found under `sys.prefix`: inside a Blender that uses
the system's Python, `sys.executable` may name another interpreter. The installer never upgrades
itself, since that interpreter may be the system's own.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path
from typing import List, Mapping, Optional, Sequence, Union

DependencySpec = Union[str, Mapping[str, str]]

OPTIONAL_DEPENDENCIES: List[DependencySpec] = []

_INSTALL_NAME_TO_IMPORT_NAME = {
    "opencv-contrib-python": "cv2",
    "pyyaml": "yaml",
}

_NOT_INSTALLED_NOTICE = (
    "\n[QUILTRA-BLENDER-ADDON-INIT] - Optional dependencies {dependencies} not installed, some "
    "functionality may not work! \nCheck the error above for more information.\n If it's a "
    "permissions issue, try running Blender as an administrator (Windows) or using sudo (Linux). "
    "\nYou should only have to do this once, the packages will be installed and available for "
    "future Blender sessions.")


def addon_python_executable() -> str:
    """The interpreter under `sys.prefix` with this interpreter's version."""
    prefix = Path(sys.prefix)
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    candidates = [prefix / "bin" / f"python{version}", prefix / "bin" / "python3",
                  prefix / "bin" / "python", prefix / "python.exe", prefix / "bin" / "python.exe"]
    for candidate in candidates:
        if candidate.is_file():
            return str(candidate)
    raise FileNotFoundError(f"No Python interpreter found under {prefix}")


def _resolve_package_name(dep: DependencySpec) -> str:
    if isinstance(dep, str):
        return dep
    if dep.get("name"):
        return dep["name"]
    if "git" in dep:
        return dep["git"].rstrip("/").split("/")[-1].replace(".git", "")
    if "path" in dep:
        return Path(dep["path"]).name
    raise ValueError(f"Dependency dict must contain 'git' or 'path' key: {dep}")


def _is_installed(dep: DependencySpec) -> bool:
    name = _resolve_package_name(dep)
    name = _INSTALL_NAME_TO_IMPORT_NAME.get(name, name)
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def _build_install_argument(dep: Mapping[str, str]) -> str:
    if "git" in dep:
        return f"git+{dep['git']}@{dep.get('branch', 'main')}"
    if "path" in dep:
        if dep.get("branch"):
            return f"git+file://{dep['path']}@{dep['branch']}"
        return str(dep["path"])
    raise ValueError(f"Dependency dict must contain 'git' or 'path' key: {dep}")


def _pip(python: str, *arguments: str, quiet: bool = False) -> int:
    """The installer as a child of the add-on's interpreter; its exit code."""
    output = subprocess.DEVNULL if quiet else None
    return subprocess.run([python, "-m", "pip", *arguments], stdout=output, stderr=output,
                          stdin=subprocess.DEVNULL, check=False).returncode


def _bootstrap(python: str) -> None:
    subprocess.run([python, "-m", "ensurepip", "--user"], stdin=subprocess.DEVNULL,
                   check=False)


def check_and_install_dependencies(
        dependencies: Optional[Sequence[DependencySpec]] = None) -> None:
    if dependencies is None:
        dependencies = OPTIONAL_DEPENDENCIES
    print("Checking if required packages are installed...")
    try:
        python = addon_python_executable()
        if _pip(python, "list", quiet=True) != 0:
            _bootstrap(python)
        missing = []
        for dep in dependencies:
            name = _resolve_package_name(dep)
            if _is_installed(dep):
                print(f"{name} already installed!")
            else:
                print(f"{name} not installed, will install...")
                missing.append(dep)
        if not missing:
            print("All required packages already installed! Done!")
            return
        _bootstrap(python)
        failed = []
        for dep in missing:
            name = _resolve_package_name(dep)
            if isinstance(dep, str):
                argument = dep
                print(f"Installing {name}...")
            else:
                argument = _build_install_argument(dep)
                print(f"Installing {name} from source ({argument})...")
            code = _pip(python, "install", argument)
            if code == 0:
                print(f"{name} installed successfully!")
            else:
                print(f"Failed to install {name}: the package installer exited with code {code}")
                failed.append(dep)
        if failed:
            print(_NOT_INSTALLED_NOTICE.format(dependencies=failed))
            return
        print("All required packages installed! Done!")
    except Exception as e:
        print(f"Error installing packages: {e}")
        print(_NOT_INSTALLED_NOTICE.format(dependencies=dependencies))
