"""Commands of the joint-angle visuals and the motion paths on the scoped recording."""

from __future__ import annotations

import bpy

from ...core_functions.joint_angles.joint_angle_visuals import add_joint_angles
from ...core_functions.motion_path.motion_path import (add_motion_path, clear_all_motion_paths,
                                                       clear_motion_path)
from ..properties.enum_items import joint_angle_names_for_choice
from .operator_support import (COMMAND_OPTIONS, required_scope_object, run_reporting_errors,
                               typed_value)


class QUILTRA_OT_add_joint_angles(bpy.types.Operator):
    bl_idname = "quiltra._add_joint_angles"
    bl_label = "Add Joint Angles"
    bl_description = "Add Joint Angles"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        print("Adding Joint Angles.......")
        data_parent = required_scope_object(scene)
        ui = scene.quiltra_ui_properties
        settings = ui.add_joint_angles_properties
        add_joint_angles(
            data_parent, joint_angle_names_for_choice(settings.joint_angle),
            angle_radius=typed_value(settings.joint_angle_radius),
            overwrite_colors=settings.joint_angle_overwrite_colors,
            angle_mesh_color=tuple(settings.joint_angle_color),
            angle_text_color=tuple(settings.joint_angle_text_color),
            angle_text_size=typed_value(settings.joint_angle_text_size),
            angle_text_orientation=settings.joint_angle_text_orientation,
            angle_text_local_x_offset=typed_value(settings.joint_angle_text_local_x_offset),
            angle_text_local_y_offset=typed_value(settings.joint_angle_text_local_y_offset))
        ui.show_joint_angles = True


class QUILTRA_OT_add_motion_path(bpy.types.Operator):
    bl_idname = "quiltra._add_motion_path"
    bl_label = "Add Motion Path"
    bl_description = "Add Motion Path"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context))

    @staticmethod
    def _run(context):
        print("Adding Motion Path.......")
        required_scope_object(context.scene)
        ui = context.scene.quiltra_ui_properties
        add_motion_path(context, ui.motion_path_target_element,
                        show_line=ui.motion_path_show_line,
                        line_thickness=ui.motion_path_line_thickness, use_custom_color=True,
                        line_color=tuple(ui.motion_path_line_color),
                        line_color_post=tuple(ui.motion_path_line_color_post),
                        frames_before=ui.motion_path_frames_before,
                        frames_after=ui.motion_path_frames_after,
                        frame_step=ui.motion_path_frame_step,
                        show_frame_numbers=ui.motion_path_show_frame_numbers,
                        show_keyframes=ui.motion_path_show_keyframes,
                        show_keyframe_number=ui.motion_path_show_keyframe_number)


class QUILTRA_OT_clear_motion_path(bpy.types.Operator):
    bl_idname = "quiltra._clear_motion_path"
    bl_label = "Clear Motion Path"
    bl_description = "Clear Motion Path"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context))

    @staticmethod
    def _run(context):
        print("Clearing Motion Path.......")
        required_scope_object(context.scene)
        clear_motion_path(context, context.scene.quiltra_ui_properties.motion_path_target_element)


class QUILTRA_OT_clear_all_motion_paths(bpy.types.Operator):
    bl_idname = "quiltra._clear_all_motion_paths"
    bl_label = "Clear All Motion Paths"
    bl_description = "Clear All Motion Paths"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        print("Clearing All Motion Paths.......")
        clear_all_motion_paths(required_scope_object(scene))
