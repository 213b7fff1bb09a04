"""Gives every rig bone its constraint stack, targeting the marker empties of its data parent."""

from __future__ import annotations

import math

import bpy

from ...data_models.armatures.armature_definitions import armature_id, bone_name_map
from ...data_models.armatures.bone_constraints import ConstraintType
from ...data_models.armatures.pose_definitions import pose_id

EMPTIES_PARENT_NAME = "empties_parent"
_HAND_BONE_WORDS = ("palm", "thumb", "index", "middle", "ring", "pinky")


def find_empties_parent(parent_object):
    for obj in parent_object.children_recursive:
        if EMPTIES_PARENT_NAME in obj.name and obj.type == "EMPTY":
            return obj
    raise ValueError(f"No {EMPTIES_PARENT_NAME} below {parent_object.name}")


def _set_properties(constraint, record, target, pose_name: str) -> None:
    kind = record.type
    if kind == ConstraintType.LIMIT_ROTATION:
        for axis in ("x", "y", "z"):
            setattr(constraint, f"use_limit_{axis}", getattr(record, f"use_limit_{axis}"))
            setattr(constraint, f"min_{axis}", math.radians(getattr(record, f"min_{axis}")))
            setattr(constraint, f"max_{axis}", math.radians(getattr(record, f"max_{axis}")))
        constraint.owner_space = record.owner_space.value
    elif kind == ConstraintType.COPY_LOCATION:
        constraint.target = target
    elif kind == ConstraintType.LOCKED_TRACK:
        constraint.target = target
        constraint.track_axis = record.track_axis[pose_name].value
        constraint.lock_axis = record.lock_axis[pose_name].value
        constraint.influence = record.influence
    elif kind == ConstraintType.DAMPED_TRACK:
        constraint.target = target
        constraint.track_axis = record.track_axis.value


def apply_bone_constraints(rig, add_fingers_constraints: bool, parent_object,
                           bone_constraint_definitions, armature_definition, pose_definition,
                           use_limit_rotation: bool = False) -> None:
    """Writes the resolved empty's name into each targeted record of the table it is given.

    A target that cannot be found, or a constraint Blender refuses, costs only that constraint.
    """
    armature_name = armature_id(armature_definition)
    pose_name = pose_id(pose_definition)
    names = bone_name_map[armature_name]
    print("Adding bone constraints...")
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="POSE")

    marker_empties = None  # the empties parent's descendants, listed once when first needed
    for bone_name, constraints in bone_constraint_definitions.items():
        pose_bone = rig.pose.bones.get(names.get(bone_name, bone_name))
        if pose_bone is None:
            continue
        if not isinstance(constraints, list):
            raise TypeError(f"Constraint definitions for {bone_name} must be a list")
        if not add_fingers_constraints and any(word in bone_name for word in _HAND_BONE_WORDS):
            continue
        for record in constraints:
            target = None
            if hasattr(record, "target"):
                if marker_empties is None:
                    marker_empties = find_empties_parent(parent_object).children_recursive
                target = next((obj for obj in marker_empties if record.target in obj.name),
                              None)
                if target is None:
                    print(f"Failed to add rig: {bone_name} constraint {record.type} "
                          f"target {record.target}")
                    continue
                record.target = target.name
            if record.type == ConstraintType.LIMIT_ROTATION and not use_limit_rotation:
                continue
            try:
                constraint = pose_bone.constraints.new(record.type.value)
            except Exception:
                print(f"Failed to add rig: {bone_name} constraint {record.type}")
                continue
            _set_properties(constraint, record, target, pose_name)
