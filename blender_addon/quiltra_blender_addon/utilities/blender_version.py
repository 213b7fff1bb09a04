"""Blender version checks for API paths that differ between releases."""

from __future__ import annotations

import bpy

# Actions with slots, layers and keyframe strips.
SLOTTED_ACTIONS_VERSION = (4, 4, 0)


def blender_version_at_least(version) -> bool:
    return tuple(bpy.app.version) >= tuple(version)
