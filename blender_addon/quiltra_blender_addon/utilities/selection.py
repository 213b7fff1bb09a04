"""Selecting one object and entering an armature's edit mode without relying on the context's
current selection."""

from __future__ import annotations

import bpy

from ..core_functions.model_export.scene_state import deselect_all, to_object_mode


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
