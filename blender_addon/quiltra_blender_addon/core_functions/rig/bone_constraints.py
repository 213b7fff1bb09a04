"""Gives every rig bone its constraint stack, targeting the marker empties of its data parent."""

from __future__ import annotations

import math

import bpy
import numpy as np

from ...data_models.armatures.armature_definitions import armature_id, bone_name_map
from ...data_models.armatures.bone_constraints import ConstraintType
from ...data_models.armatures.pose_definitions import pose_id
from ..setup_scene.parent_empties import EMPTIES_PARENT_NAME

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


def influence_path(bone_name: str, constraint_name: str) -> str:
    """The animation data path of a pose bone constraint's influence."""
    return (f'pose.bones["{bpy.utils.escape_identifier(bone_name)}"]'
            f'.constraints["{bpy.utils.escape_identifier(constraint_name)}"].influence')


TRACK_TYPES = ("LOCKED_TRACK", "DAMPED_TRACK")
ON_HEAD_DISTANCE_M = 1e-5


class TracksOnHeads:
    """Finds, frame by frame, the track constraints whose target sits on the owner bone's head.

    There a track has no direction: Blender's Locked Track then collapses the bone's matrix (a
    hand never seen has all its markers on the wrist, the hand bone's head). `read_frame` runs
    with the scene at each frame; `influence_curves` then gives each such constraint an influence
    of 0 on those frames and its own influence elsewhere.
    """

    def __init__(self, rig, frame_count: int):
        self.rig = rig
        bones = rig.pose.bones
        self.tracks = [(index, bone.name, constraint) for index, bone in enumerate(bones)
                       for constraint in bone.constraints
                       if constraint.type in TRACK_TYPES and constraint.target is not None
                       and not constraint.mute]
        self.targets = list({constraint.target: None for _, _, constraint in self.tracks})
        self.target_rows = [self.targets.index(constraint.target)
                            for _, _, constraint in self.tracks]
        self.bone_rows = [index for index, _, _ in self.tracks]
        self.heads = np.empty(3 * len(bones), dtype=np.float32)
        self.on_head = np.zeros((frame_count, len(self.tracks)), dtype=bool)

    def read_frame(self, row: int) -> None:
        if not self.tracks:
            return
        self.rig.pose.bones.foreach_get("head", self.heads)
        world = np.array(self.rig.matrix_world)
        heads = self.heads.reshape(-1, 3)[self.bone_rows] @ world[:3, :3].T + world[:3, 3]
        targets = np.array([target.matrix_world.translation for target in self.targets])
        distances = np.linalg.norm(targets[self.target_rows] - heads, axis=1)
        self.on_head[row] = distances < ON_HEAD_DISTANCE_M

    def influence_curves(self) -> list:
        """(data path, index, values per frame, group name) of each constraint that has a
        frame with its target on the head; prints one line for each."""
        curves = []
        frame_count = len(self.on_head)
        for column, (_, bone_name, constraint) in enumerate(self.tracks):
            on_head = self.on_head[:, column]
            if not on_head.any():
                continue
            print(f"{constraint.name} of {bone_name} does not act in {int(on_head.sum())} of "
                  f"{frame_count} frames: its target {constraint.target.name} sits on the "
                  "bone's head")
            curves.append((influence_path(bone_name, constraint.name), 0,
                           np.where(on_head, 0.0, constraint.influence),
                           bone_name))
        return curves
