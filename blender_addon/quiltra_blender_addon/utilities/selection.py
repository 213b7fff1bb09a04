"""Object mode and the selection, set without relying on what the context happens to hold."""

from __future__ import annotations

import bpy


def to_object_mode() -> None:
    """Leaves edit, pose or any other mode of the active object (needed by object commands)."""
    if bpy.context.object is not None and bpy.context.object.mode != "OBJECT":
        bpy.ops.object.mode_set(mode="OBJECT")


def deselect_all() -> None:
    """Every object of the view layer deselected (objects outside it cannot be selected)."""
    for obj in bpy.context.view_layer.objects:
        if obj.select_get():
            obj.select_set(False)


def select_only(obj) -> None:
    """obj becomes the one selected object and the active one."""
    deselect_all()
    obj.select_set(True)
    bpy.context.view_layer.objects.active = obj


def edit_armature(armature) -> None:
    """Object mode, only the armature selected and active, then its edit mode."""
    to_object_mode()
    select_only(armature)
    bpy.ops.object.mode_set(mode="EDIT")
