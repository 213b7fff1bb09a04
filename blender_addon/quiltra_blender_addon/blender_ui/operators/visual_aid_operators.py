"""Commands of the joint-angle visuals and the motion paths. Each acts on the scoped data parent
and reads its options from the scene settings; with no scope it does nothing."""

from __future__ import annotations

import traceback

import bpy

from ...core_functions.joint_angles.joint_angle_visuals import add_joint_angles
from ...core_functions.motion_path.motion_path import (add_motion_path, clear_all_motion_paths,
                                                       clear_motion_path, scope_data_parent)
from ..properties.enum_items import joint_angle_names_for_choice


def _failed(operator, error: Exception):
    traceback.print_exc()
    operator.report({"ERROR"}, str(error))
    return {"CANCELLED"}


class QUILTRA_OT_add_joint_angles(bpy.types.Operator):
    bl_idname = "quiltra._add_joint_angles"
    bl_label = "Add Joint Angles"
    bl_description = "Add Joint Angles"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        print("Adding Joint Angles.......")
        scope = scope_data_parent(context)
        if scope is None:
            return {"FINISHED"}
        ui = context.scene.quiltra_ui_properties
        settings = ui.add_joint_angles_properties
        try:
            add_joint_angles(scope, joint_angle_names_for_choice(settings.joint_angle),
                             angle_radius=settings.joint_angle_radius,
                             overwrite_colors=settings.joint_angle_overwrite_colors,
                             angle_mesh_color=tuple(settings.joint_angle_color),
                             angle_text_color=tuple(settings.joint_angle_text_color),
                             angle_text_size=settings.joint_angle_text_size,
                             angle_text_orientation=settings.joint_angle_text_orientation,
                             angle_text_local_x_offset=settings.joint_angle_text_local_x_offset,
                             angle_text_local_y_offset=settings.joint_angle_text_local_y_offset)
        except (ValueError, KeyError) as error:
            return _failed(self, error)
        ui.show_joint_angles = True
        return {"FINISHED"}


class QUILTRA_OT_add_motion_path(bpy.types.Operator):
    bl_idname = "quiltra._add_motion_path"
    bl_label = "Add Motion Path"
    bl_description = "Add Motion Path"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        print("Adding Motion Path.......")
        if scope_data_parent(context) is None:
            return {"FINISHED"}
        ui = context.scene.quiltra_ui_properties
        try:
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
        except ValueError as error:
            return _failed(self, error)
        return {"FINISHED"}


class QUILTRA_OT_clear_motion_path(bpy.types.Operator):
    bl_idname = "quiltra._clear_motion_path"
    bl_label = "Clear Motion Path"
    bl_description = "Clear Motion Path"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        print("Clearing Motion Path.......")
        if scope_data_parent(context) is None:
            return {"FINISHED"}
        try:
            clear_motion_path(context, context.scene.quiltra_ui_properties
                              .motion_path_target_element)
        except ValueError as error:
            return _failed(self, error)
        return {"FINISHED"}


class QUILTRA_OT_clear_all_motion_paths(bpy.types.Operator):
    bl_idname = "quiltra._clear_all_motion_paths"
    bl_label = "Clear All Motion Paths"
    bl_description = "Clear All Motion Paths"
    bl_options = {"REGISTER", "UNDO_GROUPED"}

    def execute(self, context):
        print("Clearing All Motion Paths.......")
        scope = scope_data_parent(context)
        if scope is not None:
            clear_all_motion_paths(scope)
        return {"FINISHED"}
