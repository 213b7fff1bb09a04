"""The bone data stage: every rig bone's pose at every frame of a range, as a CSV table."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, Sequence

import bpy
import numpy as np
from mathutils import Matrix

from .bone_data_table import (BONE_DATA_FIELDS, EULER_ORDER, NUMBER_FIELDS, write_bone_data_csv,
                              write_bone_data_readme)


def _rotations(matrix: Matrix) -> list:
    """Quaternion x, y, z, w and Euler x, y, z (XYZ order, radians) of a pose matrix."""
    quaternion = matrix.to_quaternion()
    euler = matrix.to_euler(EULER_ORDER)
    return [quaternion.x, quaternion.y, quaternion.z, quaternion.w, euler.x, euler.y, euler.z]


def get_bone_data(pose_bone) -> Dict[str, object]:
    """Field name -> value of one pose bone at the current frame."""
    matrix = pose_bone.matrix
    numbers = ([*pose_bone.head, *pose_bone.tail] + _rotations(matrix)
               + [value for row in matrix for value in row])
    data = dict(zip(NUMBER_FIELDS, numbers))
    data["rotation_euler_order"] = EULER_ORDER
    return {field: data[field] for field in BONE_DATA_FIELDS}


def save_bone_and_joint_angles_from_rig(rig, bone_names: Sequence[str], csv_save_path,
                                        start_frame: int, end_frame: int) -> None:
    """Frames start_frame .. end_frame, both included; the scene is left at end_frame."""
    csv_path = Path(csv_save_path)
    csv_path.parent.mkdir(parents=True, exist_ok=True)
    if rig.type != "ARMATURE":
        raise ValueError("`rig` is not an armature!")

    scene = bpy.context.scene
    pose_bones = rig.pose.bones
    wanted = set(bone_names)
    kept = [index for index, bone in enumerate(pose_bones) if bone.name in wanted]
    count = len(pose_bones)
    frames = range(int(start_frame), int(end_frame) + 1)
    heads = np.empty((len(frames), count * 3), dtype=np.float32)
    tails = np.empty_like(heads)
    matrices = np.empty((len(frames), count * 16), dtype=np.float32)
    # Bulk reads per frame; the rotations are derived after the last frame.
    for row, frame in enumerate(frames):
        scene.frame_set(frame)
        pose_bones.foreach_get("head", heads[row])
        pose_bones.foreach_get("tail", tails[row])
        pose_bones.foreach_get("matrix", matrices[row])
    # Blender stores matrices column by column.
    matrices = matrices.reshape(len(frames), count, 4, 4).transpose(0, 1, 3, 2)[:, kept]

    numbers = np.empty((len(frames), len(kept), len(NUMBER_FIELDS)))  # in NUMBER_FIELDS order
    numbers[:, :, 0:3] = heads.reshape(len(frames), count, 3)[:, kept]
    numbers[:, :, 3:6] = tails.reshape(len(frames), count, 3)[:, kept]
    numbers[:, :, 13:] = matrices.reshape(len(frames), len(kept), 16)
    for row in range(len(frames)):
        for bone in range(len(kept)):
            numbers[row, bone, 6:13] = _rotations(Matrix(matrices[row, bone].tolist()))
    write_bone_data_csv(csv_path, [pose_bones[index].name for index in kept], numbers)
    write_bone_data_readme(csv_path.parent)
    print(f"Saved bone data to {csv_path}")
