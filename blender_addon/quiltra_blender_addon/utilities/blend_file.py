"""Saving the scene's .blend file."""

from __future__ import annotations

import bpy


def save_blend_file(filepath: str) -> None:
    """Saves the scene to filepath, leaving no backup beside it: Blender would keep the file it
    replaces as "<name>.blend1" (its "Save Versions" preference), so every export that saves
    twice, or into a folder that held an earlier scene, left one. The user's preference is put
    back afterwards."""
    file_paths = bpy.context.preferences.filepaths
    versions = file_paths.save_version
    file_paths.save_version = 0
    try:
        bpy.ops.wm.save_as_mainfile(filepath=filepath)
    finally:
        file_paths.save_version = versions
