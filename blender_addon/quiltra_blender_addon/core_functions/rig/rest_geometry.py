"""The rig's rest geometry from median bone lengths and a pose table (no bpy).

Positions are metres in the rig's own space, z up, the pelvis head above the origin.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from enum import Enum
from typing import Dict, Mapping, Optional

import numpy as np

from ...data_models.armatures.armature_definitions import (ROOT_BONE_NAME, ArmatureBoneInfo,
                                                           armature_id, bone_name_map)
from ...data_models.armatures.pose_definitions import PoseElement, PoseType
from ...utilities.vector_maths import euler_xyz_matrix

DEFAULT_REST_POSE = "tpose"
_REST_POSES = {"tpose": PoseType.QUILTRA_TPOSE, "apose": PoseType.QUILTRA_APOSE}
# The pelvis height is built from these bones; without their lengths the rig is meaningless.
LEG_BONES = ("foot.R", "foot.L", "shin.R", "shin.L", "thigh.R", "thigh.L")
ANKLE_PROJECTION_ANGLE_DEGREES = 23.0


class AddRigMethods(Enum):
    BY_BONE = "by_bone"


@dataclass
class RestBone:
    head: np.ndarray
    tail: np.ndarray
    roll: float
    parent: Optional[str]  # None for the top bone
    connected: bool


def pose_from_rest_pose(rest_pose: str) -> Dict[str, PoseElement]:
    if rest_pose not in _REST_POSES:
        print(f"Unknown rest_pose '{rest_pose}'; falling back to '{DEFAULT_REST_POSE}'")
        rest_pose = DEFAULT_REST_POSE
    return _REST_POSES[rest_pose]


def median_of(record) -> float:
    """The median of a bone-length record: a key-value map, or a record with a `median` field."""
    value = record["median"] if isinstance(record, Mapping) else record.median
    return math.nan if value is None else float(value)


def measured_length(bone_data: Mapping, name: str) -> Optional[float]:
    """The bone's median length, or None when it has no statistics entry or a NaN median."""
    if name not in bone_data:
        return None
    median = median_of(bone_data[name])
    return None if math.isnan(median) else median


def pelvis_height(bone_data: Mapping) -> float:
    """Ankle projection of the feet + mean shin + mean thigh.

    Leg bones without a measured length fail, named: a NaN height would give a rig that looks
    built but is not.
    """
    lengths = {name: measured_length(bone_data, name) for name in LEG_BONES}
    missing = [name for name, length in lengths.items() if length is None]
    if missing:
        raise ValueError("Cannot build the rig: no measured length for leg "
                         f"bone{'s' if len(missing) > 1 else ''} {', '.join(missing)}")
    sine = math.sin(math.radians(ANKLE_PROJECTION_ANGLE_DEGREES))
    ankle = (sine * lengths["foot.R"] + sine * lengths["foot.L"]) / 2
    shin = (lengths["shin.R"] + lengths["shin.L"]) / 2
    thigh = (lengths["thigh.R"] + lengths["thigh.L"]) / 2
    return ankle + shin + thigh


def rest_geometry(bone_data: Mapping, armature_definition: Mapping[str, ArmatureBoneInfo],
                  pose: Mapping[str, PoseElement]) -> Dict[str, RestBone]:
    """Head, tail, roll, parent and connected flag of every bone, in the armature's order.

    A bone without a usable median takes the table's default length (0 for most bones).
    """
    names = bone_name_map[armature_id(armature_definition)]
    own_name_of = {mapped: own for own, mapped in names.items()}
    height = pelvis_height(bone_data)
    bones: Dict[str, RestBone] = {}
    for name, info in armature_definition.items():
        parent = None if info.parent_bone == ROOT_BONE_NAME else bones[info.parent_bone]
        if parent is None:
            head = np.array([0.0, 0.0, height])
        else:
            head = (parent.head if info.parent_position == "head" else parent.tail).copy()
        length = measured_length(bone_data, own_name_of.get(name, name))
        if length is None:
            length = info.default_length
        element = pose[name]
        tail = head + euler_xyz_matrix(element.rotation) @ np.array([0.0, 0.0, length])
        bones[name] = RestBone(head=head, tail=tail, roll=element.roll,
                               parent=None if parent is None else info.parent_bone,
                               connected=info.connected)
    return bones
