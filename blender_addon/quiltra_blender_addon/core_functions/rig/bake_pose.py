"""Bakes a rig's pose channels into a new action over a frame range, written in bulk.

The keys are those of Blender's pose bake (`nla.bake` with bake types {POSE} and its other
settings at their defaults, every bone selected): per bone and frame the bone's own transform
(`matrix_basis`, no visual keying) as location, quaternion rotation and scale, in a group named
after the bone. The pose bake inserts key by key, which grows quadratically with the take;
here each curve is written in one assignment.
"""

from __future__ import annotations

import bpy
import numpy as np
from mathutils import Matrix

from ..empties.fcurves import add_keyed_curve, new_curve_owner

BAKE_ACTION_NAME = "Action"


def _decomposed(matrices: np.ndarray) -> np.ndarray:
    """frames x 10: location, quaternion (w, x, y, z) kept on one hemisphere from frame to
    frame, scale of each 4 x 4 matrix."""
    channels = np.empty((len(matrices), 10))
    previous = None
    for row, matrix in enumerate(matrices):
        location, quaternion, scale = Matrix(matrix.tolist()).decompose()
        if previous is not None:
            quaternion.make_compatible(previous)
        previous = quaternion
        channels[row, :3] = location
        channels[row, 3:7] = quaternion
        channels[row, 7:] = scale
    return channels


def bake_pose(rig, frame_start: int, frame_end: int, on_frame=None, extra_curves=None):
    """Frames frame_start .. frame_end, both included; returns the new action, now the rig's.

    on_frame(row), when given, runs after each frame is set. extra_curves(), when given, runs
    after the last frame and returns (data_path, index, values, group name) for further curves
    keyed on the same frames in the new action.
    """
    scene = bpy.context.scene
    pose_bones = rig.pose.bones
    frames = np.arange(int(frame_start), int(frame_end) + 1)
    matrices = np.empty((len(frames), len(pose_bones) * 16), dtype=np.float32)
    for row, frame in enumerate(frames):
        scene.frame_set(int(frame))
        pose_bones.foreach_get("matrix_basis", matrices[row])
        if on_frame is not None:
            on_frame(row)
    # Blender stores matrices column by column.
    matrices = matrices.reshape(len(frames), len(pose_bones), 4, 4).transpose(0, 1, 3, 2)

    animation_data = rig.animation_data_create()
    action = bpy.data.actions.new(BAKE_ACTION_NAME)
    animation_data.action = action
    animation_data.action_blend_type = "REPLACE"
    curve_owner = new_curve_owner(action, rig, rig.name)
    for index, bone in enumerate(pose_bones):
        channels = _decomposed(matrices[:, index])
        base = f'pose.bones["{bpy.utils.escape_identifier(bone.name)}"]'
        column = 0
        for data_path, size in (("location", 3), ("rotation_quaternion", 4), ("scale", 3)):
            for axis in range(size):
                add_keyed_curve(curve_owner, f"{base}.{data_path}", axis, frames,
                                channels[:, column], group_name=bone.name)
                column += 1
    for data_path, index, values, group_name in (extra_curves() if extra_curves else ()):
        add_keyed_curve(curve_owner, data_path, index, frames, values, group_name=group_name)
    return action
