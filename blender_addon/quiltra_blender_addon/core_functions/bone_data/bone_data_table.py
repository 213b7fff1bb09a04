"""The bone data table: 30 columns per bone and frame, written as CSV with a README (no bpy)."""

from __future__ import annotations

from pathlib import Path
from typing import Iterable, List, Sequence

import numpy as np

BONE_DATA_FIELDS = (
    ["head_center_world_x", "head_center_world_y", "head_center_world_z",
     "tail_center_world_x", "tail_center_world_y", "tail_center_world_z",
     "rotation_quaternion_x", "rotation_quaternion_y", "rotation_quaternion_z",
     "rotation_quaternion_w",
     "rotation_euler_x", "rotation_euler_y", "rotation_euler_z", "rotation_euler_order"]
    + [f"matrix_{row}_{column}" for row in range(4) for column in range(4)])
EULER_ORDER_FIELD = BONE_DATA_FIELDS.index("rotation_euler_order")
EULER_ORDER = "XYZ"
# Every field but the Euler order holds a number.
NUMBER_FIELDS = [field for field in BONE_DATA_FIELDS if field != "rotation_euler_order"]

README_FILE_NAME = "_BONE_AND_JOINT_DATA_README.md"

BONE_DATA_README = """
# Bone data

This document describes the data that is saved for each bone in the rig.

All of this data is derived from a Blender Armature object based on a slightly tweaked version \
of the Rigify rig.

Data with several parts has one column per part, e.g. {bone_name}_x, {bone_name}_y, \
{bone_name}_z.

To read the bone "thigh.L" in Blender's scripting console: \
`bpy.data.objects['<recording name>_rig'].pose.bones['thigh.L']`

Theses are the properties of the bone object that are saved:

# Bone Properties

## `bone.head` : location data - X, Y, Z (tuple of floats)
The location of the head of the bone in world space (e.g. (0.0, 0.0, 0.0))
- <pose-bone>head

## `bone.tail` : location data - X, Y, Z (tuple of floats)
The location of the tail of the bone in world space (e.g. (0.0, 0.0, 0.0))
- <pose-bone>tail

## `bone.rotation_quaternion['_x', '_y', '_z', '_w']` : quaternion - X, Y, Z, W (tuple of floats)
The rotation of the bone in quaternion space (e.g. (0.0, 0.0, 0.0, 1.0))
- <pose-bone>rotation_quaternion
- https://en.wikipedia.org/wiki/Quaternions_and_spatial_rotation

## `bone.rotation_euler['_x', '_y', '_z']` : euler rotation - X, Y, Z (tuple of floats)
The rotation of the bone in euler space (e.g. (0.0, 0.0, 0.0))
- <pose-bone>rotation_euler
- https://en.wikipedia.org/wiki/Euler_angles

## `bone.rotation_euler.order` : str
The order of the euler rotation (e.g. 'XYZ')
- <pose-bone>rotation_mode
- https://en.wikipedia.org/wiki/Euler_angles#Conventions

## `bone.matrix` : 4x4 matrix (tuple of tuples of floats)
The transformation matrix of the bone in world space after constraints and drivers are \
applied, in the armature object space
- <pose-bone>matrix
- https://en.wikipedia.org/wiki/Transformation_matrix
""".replace("<pose-bone>", "https://docs.blender.org/api/current/"
                                   "bpy.types.PoseBone.html#bpy.types.PoseBone.")


def bone_data_header(bone_names: Iterable[str]) -> List[str]:
    return [f"{bone}_{field}" for bone in bone_names for field in BONE_DATA_FIELDS]


def write_bone_data_csv(csv_path, bone_names: Sequence[str], numbers: np.ndarray) -> None:
    """numbers: frames x bones x NUMBER_FIELDS. One line per frame, CR LF endings, nothing
    quoted; each number in the shortest decimal that reads back to the same double."""
    numbers = np.asarray(numbers, dtype=np.float64)
    width = len(NUMBER_FIELDS)
    with open(csv_path, "w", newline="", encoding="utf-8") as file:
        file.write(",".join(bone_data_header(bone_names)) + "\r\n")
        for frame in numbers:
            cells = list(map(repr, frame.reshape(-1).tolist()))
            parts = []
            for start in range(0, len(cells), width):
                parts += [*cells[start:start + EULER_ORDER_FIELD], EULER_ORDER,
                          *cells[start + EULER_ORDER_FIELD:start + width]]
            file.write(",".join(parts) + "\r\n")


def write_bone_data_readme(folder) -> Path:
    path = Path(folder) / README_FILE_NAME
    path.write_text(BONE_DATA_README, encoding="utf-8")
    return path
