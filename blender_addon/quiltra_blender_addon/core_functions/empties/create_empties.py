"""Keyframed marker empties: one empty per trajectory, its location keyed on every frame.

Positions are metres. Keys go in at frames frame_start ... frame_start + N - 1, all points of a
curve in one allocation and one bulk assignment. NaN never reaches Blender (see fill_nan_1d).
"""

from __future__ import annotations

from typing import Dict, Sequence, Union

import bpy
import numpy as np

from .fcurves import add_keyed_curve, new_curve_owner
from .fill_nan import fill_nan_1d

BODY_EMPTY_SCALE = 0.03
HAND_EMPTY_SCALE_FACTOR = 0.5
CENTER_OF_MASS_EMPTY_SCALE_FACTOR = 3.0


def create_keyframed_empty_from_3d_trajectory_data(trajectory_fr_xyz: np.ndarray,
                                                   trajectory_name: str, parent_object=None,
                                                   empty_scale: float = 0.1,
                                                   empty_type: str = "PLAIN_AXES",
                                                   fallback_trajectory_fr_xyz=None):
    trajectory = np.asarray(trajectory_fr_xyz, dtype=np.float64)
    fallback = (np.asarray(fallback_trajectory_fr_xyz, dtype=np.float64)
                if fallback_trajectory_fr_xyz is not None else None)

    empty = bpy.data.objects.new(trajectory_name, None)
    empty.empty_display_type = empty_type
    empty.empty_display_size = empty_scale
    empty.parent = parent_object
    bpy.context.collection.objects.link(empty)

    action = bpy.data.actions.new(f"{trajectory_name}_Action")
    empty.animation_data_create()
    empty.animation_data.action = action
    curve_owner = new_curve_owner(action, empty, trajectory_name)

    frames = bpy.context.scene.frame_start + np.arange(trajectory.shape[0], dtype=np.float32)
    for axis in range(3):
        values = fill_nan_1d(trajectory[:, axis],
                             fallback[:, axis] if fallback is not None else None)
        add_keyed_curve(curve_owner, "location", axis, frames, values)
    return empty


def create_empties(trajectory_frame_marker_xyz: np.ndarray, names_list: Union[str, Sequence[str]],
                   empty_scale: float, empty_type: str, parent_object=None,
                   fallback_trajectory_fr_xyz=None) -> Dict[str, object]:
    """One empty per marker; a later marker with the same name replaces the map entry."""
    data = np.asarray(trajectory_frame_marker_xyz)
    markers = data.shape[1]
    if isinstance(names_list, str):
        names_list = [names_list] * markers
    empties = {}
    # Markers without a name (or names without data) get no empty.
    for marker in range(min(markers, len(names_list))):
        empties[names_list[marker]] = create_keyframed_empty_from_3d_trajectory_data(
            trajectory_fr_xyz=data[:, marker, :], trajectory_name=names_list[marker],
            parent_object=parent_object, empty_scale=empty_scale, empty_type=empty_type,
            fallback_trajectory_fr_xyz=fallback_trajectory_fr_xyz)
    return empties


def create_quiltra_empties(handler, parent_object, center_of_mass_data_parent,
                           body_empty_scale: float = BODY_EMPTY_SCALE) -> dict:
    """Body, hand and centre-of-mass empties; hand series missing throughout follow the wrist."""
    print("Loading quiltra trajectory data as keyframed empties....")
    try:
        trajectories = handler.trajectories
        hand_scale = body_empty_scale * HAND_EMPTY_SCALE_FACTOR
        return {
            "body": create_empties(handler.body_frame_name_xyz, handler.body_names,
                                   empty_scale=body_empty_scale, empty_type="SPHERE",
                                   parent_object=parent_object),
            "hands": {
                "right": create_empties(handler.right_hand_frame_name_xyz,
                                        handler.right_hand_names, empty_scale=hand_scale,
                                        empty_type="PLAIN_AXES", parent_object=parent_object,
                                        fallback_trajectory_fr_xyz=trajectories["right_wrist"]),
                "left": create_empties(handler.left_hand_frame_name_xyz, handler.left_hand_names,
                                       empty_scale=hand_scale, empty_type="PLAIN_AXES",
                                       parent_object=parent_object,
                                       fallback_trajectory_fr_xyz=trajectories["left_wrist"]),
            },
            "other": {
                "center_of_mass": create_empties(
                    handler.center_of_mass_trajectory, "center_of_mass",
                    empty_scale=body_empty_scale * CENTER_OF_MASS_EMPTY_SCALE_FACTOR,
                    empty_type="ARROWS", parent_object=center_of_mass_data_parent),
            },
        }
    except Exception as e:
        print(f"Failed to load quiltra trajectory data as keyframed empties: {e}")
        print(e)
        raise
