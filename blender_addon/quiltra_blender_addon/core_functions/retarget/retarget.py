"""Bone mapping between two armatures, retargeting one onto the other, and the rig's anatomical
rotation limits.

Retargeting marks what it adds (constraint names, and the rolls it added stored on the target
armature's data), and a run first takes back what an earlier run added: running it twice leaves
the same rig as running it once.
"""

from __future__ import annotations

import math
from typing import Dict, List, Sequence, Tuple

import bpy

from ...data_models.armatures.retarget_tables import BONE_ROTATION_LIMITS
from ...data_models.model_export.target_skeletons import bone_naming_mapping, carried_naming
from ...utilities.object_hierarchy import first_armature
from ...utilities.selection import edit_armature
from ...utilities.selection import deselect_all, to_object_mode
from .axis_maths import adjust_axis, roll_alignment_angle
from .bone_matching import find_matching_bone_in_target_list

ARMATURE_ORIGIN = "Armature_origin"
RETARGET_CONSTRAINT_PREFIX = "quiltra_retarget_"
RETARGET_ROLLS_PROPERTY = "quiltra_retarget_rolls"

Axes = Tuple[Tuple[float, float, float], ...]


def detect_bone_mapping(source_armature, target_armature) -> List[Tuple[str, str]]:
    """(source bone, matching target bone or "") for every source pose bone, in bone order."""
    print("Detecting bone mapping.......")
    target_names = [bone.name for bone in target_armature.pose.bones]
    return [(bone.name, find_matching_bone_in_target_list(bone.name, target_names))
            for bone in source_armature.pose.bones]


def get_edit_bones_adjusted_axes(armature, x_axis_convention: str, y_axis_convention: str,
                                 z_axis_convention: str) -> Dict[str, Axes]:
    """bone name -> its local x, y and z axes in armature space, each in the convention."""
    conventions = (x_axis_convention, y_axis_convention, z_axis_convention)
    edit_armature(armature)
    axes = {bone.name: tuple(tuple(adjust_axis(axis, conventions))
                             for axis in (bone.x_axis, bone.y_axis, bone.z_axis))
            for bone in armature.data.edit_bones}
    bpy.ops.object.mode_set(mode="OBJECT")
    deselect_all()
    return axes


def _remove_earlier_retarget(target_armature) -> None:
    """Takes back the constraints and rolls an earlier run added."""
    owners = [target_armature] + list(target_armature.pose.bones)
    for owner in owners:
        for constraint in [c for c in owner.constraints
                           if c.name.startswith(RETARGET_CONSTRAINT_PREFIX)]:
            owner.constraints.remove(constraint)
    rolls = target_armature.data.get(RETARGET_ROLLS_PROPERTY)
    if rolls:
        edit_armature(target_armature)
        edit_bones = target_armature.data.edit_bones
        for name, roll in rolls.items():
            if name in edit_bones:
                edit_bones[name].roll -= roll
        bpy.ops.object.mode_set(mode="OBJECT")
    target_armature.data[RETARGET_ROLLS_PROPERTY] = {}


def _add_constraint(owner, kind: str, source_armature, subtarget: str):
    constraint = owner.constraints.new(kind)
    constraint.name = RETARGET_CONSTRAINT_PREFIX + kind.lower()
    constraint.target = source_armature
    constraint.subtarget = subtarget
    return constraint


def retarget_animation(source_armature, target_armature, pairs: Sequence[Tuple[str, str]],
                       source_root_bone: str, target_root_bone: str,
                       source_conventions: Sequence[str], target_conventions: Sequence[str],
                       rotation_mixmode: str = "OFFSET", rotation_target_space: str = "LOCAL",
                       rotation_owner_space: str = "LOCAL") -> None:
    """Rolls each paired target bone so the x axes agree, copies the source bones' rotations
    and the source root's location. Pairs with an empty target, or naming a bone an armature
    lacks, are skipped. A source root that is not a bone is refused before anything changes."""
    print("Retargeting animation.......")
    if source_armature == target_armature:
        return
    if source_root_bone == ARMATURE_ORIGIN or source_root_bone not in source_armature.pose.bones:
        raise ValueError(f"The source root '{source_root_bone}' is not a bone of "
                         f"{source_armature.name}: the target root needs a source bone to follow")
    _remove_earlier_retarget(target_armature)
    source_axes = get_edit_bones_adjusted_axes(source_armature, *source_conventions)
    target_axes = get_edit_bones_adjusted_axes(target_armature, *target_conventions)
    pairs = [(source, target) for source, target in pairs
             if target and source in source_axes and target in target_axes]

    edit_armature(target_armature)
    edit_bones = target_armature.data.edit_bones
    rolls = {}
    for source, target in pairs:
        target_x, target_y, _ = target_axes[target]
        angle = roll_alignment_angle(source_axes[source][0], target_x, target_y)
        edit_bones[target].roll += angle
        rolls[target] = rolls.get(target, 0.0) + angle
    bpy.ops.object.mode_set(mode="OBJECT")
    target_armature.data[RETARGET_ROLLS_PROPERTY] = rolls

    for source, target in pairs:
        constraint = _add_constraint(target_armature.pose.bones[target], "COPY_ROTATION",
                                     source_armature, source)
        if target == target_root_bone:
            constraint.mix_mode, constraint.target_space, constraint.owner_space = (
                "OFFSET", "WORLD", "WORLD")
        else:
            constraint.mix_mode = rotation_mixmode
            constraint.target_space = rotation_target_space
            constraint.owner_space = rotation_owner_space
    to_object_mode()

    if target_root_bone == ARMATURE_ORIGIN:
        location_owner = target_armature
    else:
        location_owner = target_armature.pose.bones.get(target_root_bone)
    if location_owner is not None:
        location = _add_constraint(location_owner, "COPY_LOCATION", source_armature,
                                   source_root_bone)
        location.use_offset = True
        location.target_space = "LOCAL"
    if target_root_bone == ARMATURE_ORIGIN:
        rotation = _add_constraint(target_armature, "COPY_ROTATION", source_armature,
                                   source_root_bone)
        rotation.mix_mode = "OFFSET"
        rotation.target_space = "LOCAL"


def set_bone_rotation_limits(data_parent_empty) -> int:
    """A local Limit Rotation constraint on every bone of the table that the recording's first
    armature has, under the rig's own names or the target names an export without the restore
    left; returns how many were added (none, and nothing changed, when the rig has none of the
    table's bones)."""
    print("Setting bone rotation limits.......")
    armature = first_armature(data_parent_empty)
    if armature is None:
        print(f"No armature found for the data parent: {data_parent_empty.name}")
        return 0
    names = bone_naming_mapping.get(carried_naming(armature.data.bones.keys()), {})
    pose_bones = {bone_name: armature.pose.bones.get(names.get(bone_name, bone_name))
                  for bone_name in BONE_ROTATION_LIMITS}
    if not any(pose_bones.values()):
        return 0
    # Pose bones take constraints in any mode: the user's mode and selection stay.
    added = 0
    for bone_name, limits in BONE_ROTATION_LIMITS.items():
        pose_bone = pose_bones[bone_name]
        if pose_bone is None:
            continue
        constraint = pose_bone.constraints.new("LIMIT_ROTATION")
        constraint.owner_space = "LOCAL"
        for axis, (minimum, maximum) in zip("xyz", limits):
            setattr(constraint, f"use_limit_{axis}", True)
            setattr(constraint, f"min_{axis}", math.radians(minimum))
            setattr(constraint, f"max_{axis}", math.radians(maximum))
        added += 1
    return added
