"""Detect Bone Mapping, Retarget Animation and Set Bone Rotation Limits. The first two read both
armatures from `retarget_animation_properties`; unless both name armatures they change nothing
and report which is missing."""

from __future__ import annotations

import bpy

from ....core_functions.retarget.retarget import (detect_bone_mapping, retarget_animation,
                                                  set_bone_rotation_limits)
from ....utilities.refusal import CommandRefused
from ..operator_support import (COMMAND_OPTIONS, required_armature, required_scope_object,
                                run_reporting_errors)


def _armatures(settings):
    """(source, target) armature objects; an error names a side whose setting names none."""
    found = []
    for side in ("source", "target"):
        obj = bpy.data.objects.get(getattr(settings, f"retarget_{side}_armature") or "")
        if obj is None or obj.type != "ARMATURE":
            raise CommandRefused(f"No {side} armature chosen")
        found.append(obj)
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
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        data_parent = required_scope_object(scene)
        armature = required_armature(data_parent)
        if set_bone_rotation_limits(data_parent) == 0:
            raise CommandRefused(f"No bone of the rotation limits table in '{armature.name}': "
                                 "no constraint added")
