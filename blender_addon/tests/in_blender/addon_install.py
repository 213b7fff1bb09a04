"""Installs the add-on into Blender's user scripts folder (a temporary one under the test
harness) and enables it from there, as a user would."""

import shutil
import sys
from pathlib import Path

import addon_utils
import bpy

ADDON_NAME = "quiltra_blender_addon"
SOURCE_FOLDER = Path(__file__).resolve().parents[2]  # holds the add-on package


def install_and_enable():
    """The enabled module; the source folder leaves the module search path first, so the copy in
    the user scripts folder is the one that loads."""
    addons = Path(bpy.utils.user_resource("SCRIPTS", path="addons", create=True))
    target = addons / ADDON_NAME
    if not target.exists():
        shutil.copytree(SOURCE_FOLDER / ADDON_NAME, target,
                        ignore=shutil.ignore_patterns("__pycache__"))
    sys.path[:] = [entry for entry in sys.path if Path(entry).resolve() != SOURCE_FOLDER]
    bpy.utils.refresh_script_paths()  # the new user addons folder joins the search path
    for name in [name for name in sys.modules
                 if name == ADDON_NAME or name.startswith(ADDON_NAME + ".")]:
        del sys.modules[name]
    module = addon_utils.enable(ADDON_NAME, default_set=True, handle_error=_raise)
    if module is None or not Path(module.__file__).resolve().is_relative_to(addons.resolve()):
        raise RuntimeError(f"the add-on did not load from {addons}: {module}")
    return module


def disable():
    addon_utils.disable(ADDON_NAME, default_set=True, handle_error=_raise)


def _raise(error):
    raise error
