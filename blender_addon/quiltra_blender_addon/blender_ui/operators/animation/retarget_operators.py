"""Detect Bone Mapping, Retarget Animation and Set Bone Rotation Limits. The first two read both
armatures from `retarget_animation_properties` and change nothing unless both name armatures."""

from __future__ import annotations

import bpy

from ....core_functions.retarget.retarget import (detect_bone_mapping, retarget_animation,
                                                  set_bone_rotation_limits)
from ..operator_support import COMMAND_OPTIONS, required_scope_object, run_reporting_errors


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
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        settings = scene.quiltra_ui_properties.retarget_animation_properties
        armatures = _armatures(settings)
        if armatures is None:
            return
        pairs = detect_bone_mapping(*armatures)
        settings.retarget_pairs.clear()
        for source_bone, target_bone in pairs:
            pair = settings.retarget_pairs.add()
            pair.source_bone, pair.target_bone = source_bone, target_bone


class QUILTRA_OT_retarget_animation(bpy.types.Operator):
    bl_idname = "quiltra._retarget_animation"
    bl_label = "Retarget Animation"
    bl_description = "Retarget Animation"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        settings = scene.quiltra_ui_properties.retarget_animation_properties
        armatures = _armatures(settings)
        if armatures is None:
            return
        conventions = {side: tuple(getattr(settings, f"retarget_{side}_{axis}_axis_convention")
                                   for axis in "xyz") for side in ("source", "target")}
        retarget_animation(
            *armatures, [(pair.source_bone, pair.target_bone) for pair in settings.retarget_pairs],
            settings.retarget_source_root_bone, settings.retarget_target_root_bone,
            conventions["source"], conventions["target"],
            rotation_mixmode=settings.retarget_target_bone_rotation_mixmode,
            rotation_target_space=settings.retarget_target_bone_rotation_target_space,
            rotation_owner_space=settings.retarget_target_bone_rotation_owner_space)


class QUILTRA_OT_set_bone_rotation_limits(bpy.types.Operator):
    bl_idname = "quiltra._set_bone_rotation_limits"
    bl_label = "Set Bone Rotation Limits"
    bl_description = "Set Bone Rotation Limits"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(
            self, lambda: set_bone_rotation_limits(required_scope_object(context.scene)))
