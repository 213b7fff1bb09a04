"""Object selection without operators (they need a view-layer context that scripts may lack)."""

from __future__ import annotations

import bpy


def deselect_all() -> None:
    for obj in bpy.context.view_layer.objects:
        obj.select_set(False)


def select_only(obj) -> None:
    """obj becomes the one selected object and the active one."""
    deselect_all()
    obj.select_set(True)
    bpy.context.view_layer.objects.active = obj


def to_object_mode() -> None:
    """Leaves edit or pose mode; nothing to do without an active object."""
    active = bpy.context.view_layer.objects.active
    if active is not None and active.mode != "OBJECT":
        bpy.ops.object.mode_set(mode="OBJECT")


def edit_armature(armature) -> None:
    """Object mode, only the armature selected and active, then its edit mode."""
    to_object_mode()
    select_only(armature)
    bpy.ops.object.mode_set(mode="EDIT")
