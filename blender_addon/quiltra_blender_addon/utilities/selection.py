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


class Selection:
    """The view layer's selected objects and its active object, to put back later. Objects are
    told apart by address: one removed meanwhile is skipped, never touched."""

    def __init__(self) -> None:
        objects = bpy.context.view_layer.objects
        self._selected = {obj.as_pointer() for obj in objects if obj.select_get()}
        self._active = objects.active.as_pointer() if objects.active is not None else None

    def restore(self) -> None:
        objects = bpy.context.view_layer.objects
        for obj in objects:
            selected = obj.as_pointer() in self._selected
            if obj.select_get() != selected:
                obj.select_set(selected)
        objects.active = next((obj for obj in objects if obj.as_pointer() == self._active), None)
