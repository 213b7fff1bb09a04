"""Commands that map bones between two armatures, retarget one onto the other, and limit the
rig's bone rotations. Settings come from `retarget_animation_properties`."""

from __future__ import annotations

import traceback

import bpy

from ....core_functions.motion_path.motion_path import scope_data_parent
from ....core_functions.retarget.retarget import (detect_bone_mapping, retarget_animation,
                                                  set_bone_rotation_limits)


def _armatures(settings):
    """(source, target) armature objects, or None when either setting names none."""
    found = [bpy.data.objects.get(name or "") for name in
             (settings.retarget_source_armature, settings.retarget_target_armature)]
    if any(obj is None or obj.type != "ARMATURE" for obj in found):
        return None
    return found


class QUILTRA_OT_detect_bone_mapping(bpy.types.Operator):
    bl_idname = "quiltra._detect_bone_mapping"
    bl_label = "Detect Bone Mapping"
    bl_description = "Detect Bone Mapping"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        settings = context.scene.quiltra_ui_properties.retarget_animation_properties
        armatures = _armatures(settings)
        if armatures is None:
            return {"FINISHED"}
        pairs = detect_bone_mapping(*armatures)
        settings.retarget_pairs.clear()
        for source_bone, target_bone in pairs:
            pair = settings.retarget_pairs.add()
            pair.source_bone = source_bone
            pair.target_bone = target_bone
        return {"FINISHED"}


class QUILTRA_OT_retarget_animation(bpy.types.Operator):
    bl_idname = "quiltra._retarget_animation"
    bl_label = "Retarget Animation"
    bl_description = "Retarget Animation"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        settings = context.scene.quiltra_ui_properties.retarget_animation_properties
        armatures = _armatures(settings)
        if armatures is None:
            return {"FINISHED"}
        sides = {side: tuple(getattr(settings, f"retarget_{side}_{axis}_axis_convention")
                             for axis in "xyz") for side in ("source", "target")}
        try:
            retarget_animation(
                *armatures, [(pair.source_bone, pair.target_bone)
                             for pair in settings.retarget_pairs],
                settings.retarget_source_root_bone, settings.retarget_target_root_bone,
                sides["source"], sides["target"],
                rotation_mixmode=settings.retarget_target_bone_rotation_mixmode,
                rotation_target_space=settings.retarget_target_bone_rotation_target_space,
                rotation_owner_space=settings.retarget_target_bone_rotation_owner_space)
        except ValueError as error:
            traceback.print_exc()
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        return {"FINISHED"}


class QUILTRA_OT_set_bone_rotation_limits(bpy.types.Operator):
    bl_idname = "quiltra._set_bone_rotation_limits"
    bl_label = "Set Bone Rotation Limits"
    bl_description = "Set Bone Rotation Limits"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        scope = scope_data_parent(context)
        if scope is not None:
            set_bone_rotation_limits(scope)
        return {"FINISHED"}
