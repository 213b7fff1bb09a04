"""Named parent empties under which one recording's objects hang."""

from __future__ import annotations

import bpy


def create_parent_empty(name: str, type: str, display_scale: float, parent_object=None):
    """Adds an empty of display type `type` at the world origin, named `name` (Blender adds a
    numeric suffix when the name is taken), parented directly to `parent_object` when given."""
    print("Creating quiltra parent empty...")
    bpy.ops.object.empty_add(type=type, location=(0.0, 0.0, 0.0))
    parent_empty = bpy.context.active_object
    parent_empty.empty_display_size = display_scale
    parent_empty.name = name
    if parent_object is not None:
        print(f"Setting parent of {parent_empty.name} to {parent_object.name}")
        parent_empty.parent = parent_object
    return parent_empty
