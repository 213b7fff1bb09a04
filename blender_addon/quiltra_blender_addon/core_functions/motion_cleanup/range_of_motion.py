"""Range-of-motion limit of the hand markers on the marker table (no bpy).

Each hand gets a frame of axes (y along the palm toward the damped-track marker, z in the palm plane
toward the locked-track marker, x perpendicular to the palm); each palm, thumb and finger bone gets
its axes by the shortest rotation from its parent's. Where a bone's angle about its x or z axis
relative to its parent leaves the bone's limits, its tail marker and every marker below it turn
about its head marker until the angle is back at the limit. All frames are processed at once;
bones go in table order, so each parent is corrected before its children.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import numpy as np

from ...data_models.skeleton.bone_definitions import BoneDefinition, get_bone_definitions
from ...data_models.skeleton.sides import SIDES
from ...utilities.vector_maths import dot, unit
from .marker_table import Markers, descendants, require_marker, resolve_hierarchy
from .vector_maths import apply_shortest_rotation, rotate_about_axis, rotation_matrices

HAND_BONE_CATEGORIES = ("palm", "proximal_phalanx", "intermediate_phalanx", "distal_phalanx")
DEFAULT_TARGET_CATEGORIES = ("proximal_phalanx", "intermediate_phalanx", "distal_phalanx")
# Metacarpals measured from a corrected head (the other palm bones use their head marker).
CORRECTED_HEAD_BONES = ("palm.01", "palm.03", "palm.04")


@dataclass
class VirtualBoneDefinition(BoneDefinition):
    """A per-run working copy of one bone row with the bone's axes (frames x 3 each)."""

    bone_x_axis: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(3))
    bone_y_axis: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(3))
    bone_z_axis: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(3))

    @property
    def axes(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.bone_x_axis, self.bone_y_axis, self.bone_z_axis


def scaled_limits(limit_min: float, limit_max: float, scale: float) -> Tuple[float, float]:
    """The limit range scaled about its middle, kept within -180 .. 180 degrees."""
    full = limit_max - limit_min
    scaled = full * scale
    shrink = (full - scaled) / 2.0
    return max(-180.0, limit_min + shrink), min(180.0, limit_max - shrink)


def calculate_bone_axes_from_parent(bone_y_axis, parent_bone_axes):
    """(x, y, z) of a bone: the parent's x and z turned by the shortest rotation that takes the
    parent's y axis onto the bone's."""
    parent_x, parent_y, parent_z = parent_bone_axes
    return (apply_shortest_rotation(parent_y, bone_y_axis, parent_x), bone_y_axis,
            apply_shortest_rotation(parent_y, bone_y_axis, parent_z))


def get_bone_axis_rotation_delta(bone_axis, parent_bone_axis, parent_bone_ort_axis,
                                 axis_rotation_limit_min, axis_rotation_limit_max) -> np.ndarray:
    """Signed angle (radians) that brings the bone axis back to the violated limit; 0 inside."""
    b, p = unit(bone_axis), unit(parent_bone_axis)
    angle = np.arccos(np.clip(dot(b, p), -1.0, 1.0))
    negative = dot(np.cross(p, b), parent_bone_ort_axis) < 0
    angle = np.where(negative, -angle, angle)
    low, high = math.radians(axis_rotation_limit_min), math.radians(axis_rotation_limit_max)
    delta = np.where(angle < low, low - angle, np.where(angle > high, high - angle, 0.0))
    return np.where(negative, -delta, delta)


def rotate_marker_around_pivot(marker, pivot, rotation_matrix, frame, markers_fcurves,
                               mediapipe_hierarchy) -> None:
    """Turns the marker and its descendants about the pivot at the column(s) `frame`.

    pivot: frames x 3 (or 3); rotation_matrix: frames x 3 x 3 (or 3 x 3); `mediapipe_hierarchy`
    maps a table marker to its children as table markers.
    """
    for name in descendants(mediapipe_hierarchy, marker):
        positions = markers_fcurves[name][:, frame].T
        turned = pivot + np.einsum("...ij,...j->...i", rotation_matrix, positions - pivot)
        markers_fcurves[name][:, frame] = turned.T


def compute_new_metacarpal_head(metacarpal_head, metacarpal_tail, reference_head, reference_tail,
                                new_head_metacarpal_ratio, angle_offset) -> np.ndarray:
    """The head moved to `ratio` of the metacarpal's length from it, along the metacarpal turned
    `angle_offset` degrees further away from the reference (hand) direction."""
    metacarpal = np.asarray(metacarpal_tail) - np.asarray(metacarpal_head)
    reference = unit(np.asarray(reference_tail) - np.asarray(reference_head))
    normal = unit(np.cross(reference, unit(metacarpal)))
    offset = rotate_about_axis(metacarpal * new_head_metacarpal_ratio, normal,
                               math.radians(angle_offset))
    return np.asarray(metacarpal_head) + offset


def _working_bones(markers: Markers, damped_track_marker: str) -> Dict[str, VirtualBoneDefinition]:
    bones = {}
    for name, row in get_bone_definitions().items():
        bone = VirtualBoneDefinition(**dataclasses.asdict(row))
        if row.category in HAND_BONE_CATEGORIES or name.startswith("hand."):
            bone.head = require_marker(markers, bone.head)
            side = "right" if name.endswith(".R") else "left"
            tail = f"{side}_{damped_track_marker}" if name.startswith("hand.") else bone.tail
            bone.tail = require_marker(markers, tail)
        bones[name] = bone
    return bones


def _hand_axes(markers, columns, wrist, damped_track, locked_track):
    wrist_xyz = markers[wrist][:, columns].T
    y = markers[damped_track][:, columns].T - wrist_xyz
    v = markers[locked_track][:, columns].T - wrist_xyz
    squared = dot(y, y)
    seen = squared > 0.0
    z = v - y * (dot(y, v) / np.where(seen, squared, 1.0))[:, None]
    return (np.cross(y, z), y, z), seen


def limit_range_of_motion(markers: Markers, hierarchy: dict, a: int, b: int,
                          target_categories: Sequence[str] = DEFAULT_TARGET_CATEGORIES,
                          range_of_motion_scale: float = 1.0,
                          hand_locked_track_marker_name: str = "hand_index_finger_mcp",
                          hand_damped_track_marker_name: str = "hand_middle_finger_mcp"
                          ) -> List[str]:
    """Limits the hand bones over the columns a .. b of the table (changed in place).

    A hand whose wrist and damped-track marker coincide in a frame (a hand never seen sits wholly
    at the wrist) has no direction there: its markers stay unchanged in those frames, and one line
    says so. Returns those lines.
    """
    notes = []
    if b < a:
        return notes
    columns = np.arange(a, b + 1)
    children_of = resolve_hierarchy(markers, hierarchy)
    bones = _working_bones(markers, hand_damped_track_marker_name)
    seen_by_side = {}
    for side, letter, *_ in reversed(SIDES):  # the left hand first
        hand = bones[f"hand.{letter}"]
        locked = require_marker(markers, f"{side}_{hand_locked_track_marker_name}")
        axes, seen = _hand_axes(markers, columns, hand.head, hand.tail, locked)
        hand.bone_x_axis, hand.bone_y_axis, hand.bone_z_axis = axes
        seen_by_side[letter] = seen
        if not seen.all():
            notes.append(f"The {side} hand's wrist and {hand_damped_track_marker_name} coincide "
                         f"in {int((~seen).sum())} of {columns.size} frames (hand not seen): its "
                         "markers stay unchanged there")

    def position(name):
        return markers[name][:, columns].T

    for name, bone in bones.items():
        if bone.category not in HAND_BONE_CATEGORIES:
            continue
        seen = seen_by_side[name[-1]]
        parent = bones[bone.parent_bone]
        head, tail = position(bone.head), position(bone.tail)
        if name[:-2] in CORRECTED_HEAD_BONES:
            head = compute_new_metacarpal_head(head, tail, position(parent.head),
                                               position(parent.tail),
                                               bone.new_head_metacarpal_ratio, bone.angle_offset)
        bone.bone_x_axis, bone.bone_y_axis, bone.bone_z_axis = calculate_bone_axes_from_parent(
            tail - head, parent.axes)
        if bone.category not in target_categories:
            continue
        for axis, other in ((0, 2), (2, 0)):
            limit_min, limit_max = (
                (bone.x_rotation_limit_min, bone.x_rotation_limit_max) if axis == 0 else
                (bone.z_rotation_limit_min, bone.z_rotation_limit_max))
            low, high = scaled_limits(limit_min, limit_max, range_of_motion_scale)
            delta = get_bone_axis_rotation_delta(bone.axes[axis], parent.axes[axis],
                                                 parent.axes[other], low, high)
            turn = seen & (delta != 0.0)
            if not turn.any():
                continue
            k = unit(np.cross(parent.axes[axis][turn], bone.axes[axis][turn]))
            rotate_marker_around_pivot(bone.tail, position(bone.head)[turn],
                                       rotation_matrices(k, delta[turn]), columns[turn], markers,
                                       children_of)
            turned_axes = calculate_bone_axes_from_parent(
                position(bone.tail) - position(bone.head), parent.axes)
            bone.bone_x_axis, bone.bone_y_axis, bone.bone_z_axis = tuple(
                np.where(turn[:, None], new, old) for new, old in zip(turned_axes, bone.axes))
    return notes
