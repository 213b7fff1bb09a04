"""Foot locking and the hand-marker range-of-motion limit on one loaded recording's marker empties.

Both read the marker curve table of the data parent, change it in memory and write it back only
when every computation has succeeded: a failure leaves the keyframes untouched.
"""

from __future__ import annotations

from typing import Sequence, Tuple

import bpy

from ...data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from ...utilities.selection import deselect_all
from .foot_locking import FootLockingParameters, foot_group_movement
from .marker_curve_table import MarkerCurveTable
from .range_of_motion import DEFAULT_TARGET_CATEGORIES, limit_range_of_motion


def run_foot_group_movement(data_parent_empty, start_frame: int, end_frame: int,
                            target_foot_list: Sequence[str] = ("left_foot", "right_foot"),
                            z_threshold: float = 0.02, ground_level: float = 0.0,
                            negative_height_limit: float = 0.02, min_lock_frames: int = 10,
                            blend_frames: int = 5, xy_radius: float = 0.02,
                            xy_moving_average_window: int = 5,
                            knee_hip_compensation_coefficient: Tuple[float, float, float] = (
                                0.0, 0.0, 1.0),
                            compensate_upper_body: bool = True) -> None:
    """Locks the feet over the keys inside the scene range start_frame .. end_frame."""
    parameters = FootLockingParameters(
        target_foot_list=tuple(target_foot_list), z_threshold=z_threshold,
        ground_level=ground_level, negative_height_limit=negative_height_limit,
        min_lock_frames=min_lock_frames, blend_frames=blend_frames, xy_radius=xy_radius,
        xy_moving_average_window=xy_moving_average_window,
        knee_hip_compensation_coefficient=tuple(knee_hip_compensation_coefficient),
        compensate_upper_body=compensate_upper_body)
    table = MarkerCurveTable.from_data_parent(data_parent_empty)
    first, last = table.columns(start_frame, end_frame)
    changed = foot_group_movement(table.markers, get_mediapipe_hierarchy(), first, last,
                                  parameters)
    table.write_back()
    print(f"Foot locking changed {changed.size} frame(s)")


def limit_markers_range_of_motion(data_parent_empty, start_frame: int, end_frame: int,
                                  target_categories: Sequence[str] = DEFAULT_TARGET_CATEGORIES,
                                  range_of_motion_scale: float = 1.0,
                                  hand_locked_track_marker_name: str = "hand_index_finger_mcp",
                                  hand_damped_track_marker_name: str = "hand_middle_finger_mcp"
                                  ) -> None:
    """Limits the hand bones' rotations over the keys inside the scene range."""
    print("Limiting Markers Range of Motion.......")
    try:
        data_parent_empty.select_set(True)
        bpy.context.view_layer.objects.active = data_parent_empty
        bpy.ops.object.mode_set(mode="OBJECT")
    except Exception:
        pass
    deselect_all()
    table = MarkerCurveTable.from_data_parent(data_parent_empty)
    first, last = table.columns(start_frame, end_frame)
    notes = limit_range_of_motion(table.markers, get_mediapipe_hierarchy(), first, last,
                                  target_categories=tuple(target_categories),
                                  range_of_motion_scale=range_of_motion_scale,
                                  hand_locked_track_marker_name=hand_locked_track_marker_name,
                                  hand_damped_track_marker_name=hand_damped_track_marker_name)
    for note in notes:
        print(note)
    table.write_back()
