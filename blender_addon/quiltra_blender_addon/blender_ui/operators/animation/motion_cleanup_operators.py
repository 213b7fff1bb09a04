"""Foot Locking and Limit Markers Range of Motion on the scoped recording's marker empties."""

from __future__ import annotations

import bpy

from ....core_functions.motion_cleanup.motion_cleanup import (limit_markers_range_of_motion,
                                                              run_foot_group_movement)
from ..operator_support import (COMMAND_OPTIONS, required_scope_object, run_reporting_errors,
                                typed_value)


class QUILTRA_OT_foot_locking(bpy.types.Operator):
    bl_idname = "quiltra._foot_locking"
    bl_label = "Foot Locking"
    bl_description = "Foot Locking"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        data_parent = required_scope_object(scene)
        settings = scene.quiltra_ui_properties.foot_locking_properties
        if settings.foot_locking_method == "foot_group_movement":
            print("Applying Foot Locking (Method: Foot Group Movement).......")
            feet = (("left_foot", "right_foot") if settings.fgm_target_foot == "both_feet"
                    else (settings.fgm_target_foot,))
            run_foot_group_movement(
                data_parent, start_frame=scene.frame_start, end_frame=scene.frame_end,
                target_foot_list=feet, z_threshold=typed_value(settings.fgm_z_threshold),
                ground_level=typed_value(settings.fgm_ground_level),
                negative_height_limit=typed_value(settings.fgm_negative_height_limit),
                min_lock_frames=settings.fgm_min_lock_frames,
                blend_frames=settings.fgm_blend_frames,
                xy_radius=typed_value(settings.fgm_xy_radius),
                xy_moving_average_window=settings.fgm_xy_moving_average_window,
                knee_hip_compensation_coefficient=tuple(
                    map(typed_value, settings.fgm_knee_hip_compensation_coefficient)),
                compensate_upper_body=settings.fgm_compensate_upper_body)
        # Re-evaluates the changed curves in the viewport.
        scene.frame_set(scene.frame_current)


_CATEGORY_SETTINGS = (("palm", "limit_palm_markers"),
                      ("proximal_phalanx", "limit_proximal_phalanx_markers"),
                      ("intermediate_phalanx", "limit_intermediate_phalanx_markers"),
                      ("distal_phalanx", "limit_distal_phalanx_markers"))


class QUILTRA_OT_limit_markers_range_of_motion(bpy.types.Operator):
    bl_idname = "quiltra._limit_markers_range_of_motion"
    bl_label = "Limit Markers Range of Motion"
    bl_description = "Limit Markers Range of Motion"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        print("Limiting Markers Range of Motion.......")
        settings = scene.quiltra_ui_properties.limit_markers_range_of_motion_properties
        data_parent = required_scope_object(scene)
        categories = [category for category, setting in _CATEGORY_SETTINGS
                      if getattr(settings, setting)]
        if not categories:
            print("No target categories selected")
            return
        limit_markers_range_of_motion(
            data_parent, start_frame=scene.frame_start, end_frame=scene.frame_end,
            target_categories=categories,
            range_of_motion_scale=typed_value(settings.range_of_motion_scale),
            hand_locked_track_marker_name=settings.hand_locked_track_marker,
            hand_damped_track_marker_name=settings.hand_damped_track_marker)
