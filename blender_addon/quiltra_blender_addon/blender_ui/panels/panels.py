"""The add-on's sidebar tab: a root panel with five collapsible sub-panels.

Panels hold no state: every field and every open or closed section is a scene setting, so the
layout is saved with the .blend file.
"""

import bpy

from ..properties.enum_items import VIDEO_VIEWS
from ..visibility import scope_object, visible_elements
from .layout import (CATEGORY, MAIN_PANEL_ID, QuiltraSubPanel, core_properties, fold_out,
                     indented_column, labelled_row, operator_button, ui_properties)


class ViewPanelPropNames:
    """The data view panel's setting names."""
    MOTION_PATH_TARGET_ELEMENT = "motion_path_target_element"
    MOTION_PATH_SHOW_LINE = "motion_path_show_line"
    MOTION_PATH_LINE_THICKNESS = "motion_path_line_thickness"
    MOTION_PATH_LINE_COLOR = "motion_path_line_color"
    MOTION_PATH_LINE_COLOR_POST = "motion_path_line_color_post"
    MOTION_PATH_FRAMES_BEFORE = "motion_path_frames_before"
    MOTION_PATH_FRAMES_AFTER = "motion_path_frames_after"
    MOTION_PATH_FRAME_STEP = "motion_path_frame_step"
    MOTION_PATH_SHOW_FRAME_NUMBERS = "motion_path_show_frame_numbers"
    MOTION_PATH_SHOW_KEYFRAMES = "motion_path_show_keyframes"
    MOTION_PATH_SHOW_KEYFRAME_NUMBER = "motion_path_show_keyframe_number"
    COM_VERTICAL_PROJECTION_NEUTRAL_COLOR = "com_vertical_projection_neutral_color"
    COM_VERTICAL_PROJECTION_IN_BOS_COLOR = "com_vertical_projection_in_bos_color"
    COM_VERTICAL_PROJECTION_OUT_BOS_COLOR = "com_vertical_projection_out_bos_color"
    BASE_OF_SUPPORT_Z_THRESHOLD = "base_of_support_z_threshold"
    BASE_OF_SUPPORT_POINT_RADIUS = "base_of_support_point_radius"
    BASE_OF_SUPPORT_COLOR = "base_of_support_color"
    JOINT_ANGLE = "joint_angle"
    JOINT_ANGLE_RADIUS = "joint_angle_radius"
    JOINT_ANGLE_OVERWRITE_COLORS = "joint_angle_overwrite_colors"
    JOINT_ANGLE_COLOR = "joint_angle_color"
    JOINT_ANGLE_TEXT_COLOR = "joint_angle_text_color"
    JOINT_ANGLE_TEXT_SIZE = "joint_angle_text_size"
    JOINT_ANGLE_TEXT_ORIENTATION = "joint_angle_text_orientation"
    JOINT_ANGLE_TEXT_LOCAL_X_OFFSET = "joint_angle_text_local_x_offset"
    JOINT_ANGLE_TEXT_LOCAL_Y_OFFSET = "joint_angle_text_local_y_offset"


class VIEW3D_PT_quiltra_main_panel(bpy.types.Panel):
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = CATEGORY
    bl_idname = MAIN_PANEL_ID
    bl_label = "💀Quiltra Blender Addon"

    def draw(self, context):
        pass


class VIEW3D_PT_load_data(QuiltraSubPanel, bpy.types.Panel):
    bl_label = "Load Quiltra Data"

    def draw(self, context):
        core = core_properties(context)
        column = indented_column(self.layout)
        operator_button(column.box(), "quiltra._clear_scene", "Clear Scene")
        box = column.box()
        row = box.row()
        row.label(text="Quiltra Recording Folder:")
        row.prop(core, "recording_path", text="")
        operator_button(box, "quiltra._load_data", "Load Data")
        column.box().prop(core, "scope_data_parent", text="Scope Data Parent")


class VIEW3D_PT_data_view_panel(QuiltraSubPanel, bpy.types.Panel):
    bl_label = "Data View Settings"

    def draw(self, context):
        ui = ui_properties(context)
        column = indented_column(self.layout)
        scope = scope_object(context.scene)
        if scope is None:
            column.label(text="Load a recording session to view data settings.")
            return
        self._visibility(column, ui, scope)
        self._motion_paths(column, ui)
        self._com_vertical_projection(column, ui)
        self._base_of_support(column, ui)
        self._joint_angles(column, ui)
        self._data_overlays(column, ui.add_data_overlays_properties)

    @staticmethod
    def _visibility(layout, ui, scope):
        box = fold_out(layout, ui, "show_base_elements_options", "Toggle Data Visibility")
        if box is None:
            return
        row = None
        for count, element in enumerate(visible_elements(scope)):
            if count % 2 == 0:
                row = box.row()
            row.prop(ui, element.toggle)

    @staticmethod
    def _motion_paths(layout, ui):
        box = fold_out(layout, ui, "show_motion_paths_options", "Motion Paths")
        if box is None:
            return
        names = ViewPanelPropNames
        labelled_row(box, "Target Element:", ui, names.MOTION_PATH_TARGET_ELEMENT)
        halves = box.split(factor=0.5)
        halves.prop(ui, names.MOTION_PATH_SHOW_LINE)
        labelled_row(halves, "Thickness:", ui, names.MOTION_PATH_LINE_THICKNESS)
        for title, frames, color in (
                ("Range Before:", names.MOTION_PATH_FRAMES_BEFORE, names.MOTION_PATH_LINE_COLOR),
                ("Range After:", names.MOTION_PATH_FRAMES_AFTER,
                 names.MOTION_PATH_LINE_COLOR_POST)):
            split = box.split(factor=0.25)
            split.label(text=title)
            rest = split.split(factor=0.5)
            labelled_row(rest, "Frames:", ui, frames)
            labelled_row(rest, "Color:", ui, color, factor=0.3)
        halves = box.split(factor=0.5)
        labelled_row(halves, "Frame Step:", ui, names.MOTION_PATH_FRAME_STEP)
        halves.prop(ui, names.MOTION_PATH_SHOW_FRAME_NUMBERS)
        row = box.row()
        row.prop(ui, names.MOTION_PATH_SHOW_KEYFRAMES)
        row.prop(ui, names.MOTION_PATH_SHOW_KEYFRAME_NUMBER)
        split = box.split(factor=0.6)
        left = split.split(factor=0.5)
        operator_button(left, "quiltra._add_motion_path", "Add Motion Path")
        operator_button(left, "quiltra._clear_motion_path", "Clear Motion Path")
        operator_button(split, "quiltra._clear_all_motion_paths", "Clear All Motion Paths")

    @staticmethod
    def _com_vertical_projection(layout, ui):
        box = fold_out(layout, ui, "show_com_vertical_projection_options",
                       "COM Vertical Projection")
        if box is None:
            return
        names = ViewPanelPropNames
        labelled_row(box, "Neutral Color:", ui, names.COM_VERTICAL_PROJECTION_NEUTRAL_COLOR)
        labelled_row(box, "In BOS Color:", ui, names.COM_VERTICAL_PROJECTION_IN_BOS_COLOR)
        labelled_row(box, "Out of BOS Color:", ui, names.COM_VERTICAL_PROJECTION_OUT_BOS_COLOR)
        operator_button(box, "quiltra._add_com_vertical_projection",
                        "Add COM Vertical Projection")

    @staticmethod
    def _base_of_support(layout, ui):
        box = fold_out(layout, ui, "show_base_of_support_options", "Base of Support")
        if box is None:
            return
        names = ViewPanelPropNames
        labelled_row(box, "Z Threshold (m):", ui, names.BASE_OF_SUPPORT_Z_THRESHOLD)
        labelled_row(box, "Point of Contact Radius (cm):", ui,
                     names.BASE_OF_SUPPORT_POINT_RADIUS)
        labelled_row(box, "Base of Support Color:", ui, names.BASE_OF_SUPPORT_COLOR)
        operator_button(box, "quiltra._add_base_of_support", "Add Base of Support")

    @staticmethod
    def _joint_angles(layout, ui):
        box = fold_out(layout, ui, "show_joint_angles_options", "Joint Angles")
        if box is None:
            return
        names = ViewPanelPropNames
        angles = ui.add_joint_angles_properties
        for label, prop in (("Joint Angle:", names.JOINT_ANGLE),
                            ("Angle Radius [cm]:", names.JOINT_ANGLE_RADIUS),
                            ("Overwrite Default Colors:", names.JOINT_ANGLE_OVERWRITE_COLORS),
                            ("Angle Color:", names.JOINT_ANGLE_COLOR),
                            ("Text Color:", names.JOINT_ANGLE_TEXT_COLOR),
                            ("Text Size [cm]:", names.JOINT_ANGLE_TEXT_SIZE),
                            ("Text Orientation:", names.JOINT_ANGLE_TEXT_ORIENTATION),
                            ("Local X Offset [cm]:", names.JOINT_ANGLE_TEXT_LOCAL_X_OFFSET),
                            ("Local Y Offset [cm]:", names.JOINT_ANGLE_TEXT_LOCAL_Y_OFFSET)):
            labelled_row(box, label, angles, prop)
        operator_button(box, "quiltra._add_joint_angles", "Add Joint Angles")

    @staticmethod
    def _data_overlays(layout, overlays):
        box = fold_out(layout, overlays, "show_add_data_overlays_options", "Data Overlays")
        if box is None:
            return
        for label, prop in (("Viewport Position:", "common_viewport_position"),
                            ("Custom Position X (px):", "common_custom_position_x"),
                            ("Custom Position Y (px):", "common_custom_position_y"),
                            ("Overlay Margin (px):", "common_overlay_margin"),
                            ("Overlay Width (px):", "common_overlay_width"),
                            ("Overlay Height (px):", "common_overlay_height")):
            labelled_row(box, label, overlays, prop)
        plot = fold_out(box.box(), overlays, "show_time_series_plot_options", "Time Series Plot",
                        icon="GRAPH", boxed=False)
        if plot is not None:
            labelled_row(plot, "Parameter:", overlays, "time_series_plot_parameter", factor=0.3)
            for label, prop in (("Frame Window Size:", "time_series_window_size"),
                                ("Time Series Color:", "time_series_line_color"),
                                ("Current Frame Line Color:",
                                 "time_series_current_frame_line_color"),
                                ("Background Color:", "time_series_background_color"),
                                ("Line Width:", "time_series_line_width"),
                                ("Current Frame Line Width:",
                                 "time_series_current_frame_line_width"),
                                ("Border Line Width:", "time_series_border_line_width")):
                labelled_row(plot, label, overlays, prop)
            operator_button(plot, "quiltra._add_time_series_plot", "Add Time Series Plot Overlay",
                            icon="GRAPH")
        gauge = fold_out(box.box(), overlays, "show_rom_gauge_options", "ROM Gauge",
                         icon="DRIVER_ROTATIONAL_DIFFERENCE", boxed=False)
        if gauge is not None:
            labelled_row(gauge, "Parameter:", overlays, "rom_gauge_parameter", factor=0.3)
            operator_button(gauge, "quiltra._add_rom_gauge", "Add ROM Gauge Overlay",
                            icon="DRIVER_ROTATIONAL_DIFFERENCE")
        operator_button(box, "quiltra._clear_all_data_overlays", "Clear All Data Overlays",
                        icon="TRASH")


class VIEW3D_PT_animation_panel(QuiltraSubPanel, bpy.types.Panel):
    bl_label = "Animation"

    def draw(self, context):
        ui = ui_properties(context)
        column = indented_column(self.layout)
        self._retarget(column, ui.retarget_animation_properties)
        self._limit_range_of_motion(column, ui.limit_markers_range_of_motion_properties)
        self._foot_locking(column, ui.foot_locking_properties)

    @staticmethod
    def _retarget(layout, retarget):
        box = fold_out(layout, retarget, "show_retarget_animation_options", "Retarget")
        if box is None:
            return
        for label, prop in (("Source Armature", "retarget_source_armature"),
                            ("Target Armature", "retarget_target_armature"),
                            ("Source Root Bone", "retarget_source_root_bone"),
                            ("Target Root Bone", "retarget_target_root_bone")):
            labelled_row(box, label, retarget, prop)
        for side in ("source", "target"):
            split = box.split(factor=0.5)
            split.label(text=f"{side.capitalize()} Axes Convention")
            axes = split.split(factor=0.333)
            axes.prop(retarget, f"retarget_{side}_x_axis_convention", text="")
            rest = axes.split(factor=0.5)
            rest.prop(retarget, f"retarget_{side}_y_axis_convention", text="")
            rest.prop(retarget, f"retarget_{side}_z_axis_convention", text="")
        for label, prop in (("Target Bone Rotation Mixmode",
                             "retarget_target_bone_rotation_mixmode"),
                            ("Target Bone Rotation Target Space",
                             "retarget_target_bone_rotation_target_space"),
                            ("Target Bone Rotation Owner Space",
                             "retarget_target_bone_rotation_owner_space")):
            labelled_row(box, label, retarget, prop)
        operator_button(box, "quiltra._detect_bone_mapping", "Detect Bone Mapping")
        if len(retarget.retarget_pairs) > 0:
            box.template_list("ANIMATION_UL_RetargetPairs", "", retarget, "retarget_pairs",
                              retarget, "active_pair_index", rows=10)
            operator_button(box, "quiltra._retarget_animation", "Retarget Animation")

    @staticmethod
    def _limit_range_of_motion(layout, limits):
        box = fold_out(layout, limits, "show_limit_markers_range_of_motion_options",
                       "Limit Markers Range of Motion")
        if box is None:
            return
        for label, prop in (("Limit Palm Markers", "limit_palm_markers"),
                            ("Limit Proximal Phalanx Markers", "limit_proximal_phalanx_markers"),
                            ("Limit Intermediate Phalanx Markers",
                             "limit_intermediate_phalanx_markers"),
                            ("Limit Distal Phalanx Markers", "limit_distal_phalanx_markers"),
                            ("Range of Motion Scale", "range_of_motion_scale"),
                            ("Hand Locked Track Marker", "hand_locked_track_marker"),
                            ("Hand Damped Track Marker", "hand_damped_track_marker")):
            labelled_row(box, label, limits, prop, factor=0.7)
        operator_button(box, "quiltra._limit_markers_range_of_motion",
                        "Limit Markers Range of Motion")

    @staticmethod
    def _foot_locking(layout, foot):
        section = fold_out(layout, foot, "show_foot_locking_options", "Foot Locking",
                           boxed=False)
        if section is None:
            return
        labelled_row(section, "Foot Locking Method", foot, "foot_locking_method")
        options = fold_out(section, foot, "show_fgm_options", "Foot Group Movement Options")
        if options is not None:
            for label, prop in (("Target Foot", "fgm_target_foot"),
                                ("Z Threshold (m)", "fgm_z_threshold"),
                                ("Ground Level (m)", "fgm_ground_level"),
                                ("Negative Height Limit (m)", "fgm_negative_height_limit"),
                                ("Minimum Lock Frames", "fgm_min_lock_frames"),
                                ("Blend Frames", "fgm_blend_frames"),
                                ("XY Radius (m)", "fgm_xy_radius"),
                                ("XY Moving Average Window", "fgm_xy_moving_average_window"),
                                ("Knee Hip Comp. Coeff. (X,Y,Z)",
                                 "fgm_knee_hip_compensation_coefficient"),
                                ("Compensate Upper Body Markers", "fgm_compensate_upper_body")):
                labelled_row(options, label, foot, prop, factor=0.6)
        operator_button(section, "quiltra._foot_locking", "Apply Foot Locking")


class VIEW3D_PT_export_3d_model_panel(QuiltraSubPanel, bpy.types.Panel):
    bl_label = "Export 3D Model"

    def draw(self, context):
        export = ui_properties(context).export_3d_model_properties
        column = indented_column(self.layout)
        for label, prop in (("Model Destination Folder", "model_destination_folder"),
                            ("Model Format", "model_format"),
                            ("Bones Naming Convention", "bones_naming_convention"),
                            ("Rest Pose Type", "rest_pose_type"),
                            ("Restore Defaults After Export", "restore_defaults_after_export")):
            labelled_row(column, label, export, prop, factor=0.6)
        box = fold_out(column, export, "show_export_fbx_format_options", "FBX Options")
        if box is not None:
            for label, prop in (("Add Leaf Bones", "fbx_add_leaf_bones"),
                                ("Primary Bone Axis", "fbx_primary_bone_axis"),
                                ("Secondary Bone Axis", "fbx_secondary_bone_axis")):
                labelled_row(box, label, export, prop, factor=0.8)
        operator_button(column, "quiltra._export_3d_model", "Export 3D Model")


def _quarters(layout, group, first_label, first, second_label, second):
    row = layout.row()
    for label, prop in ((first_label, first), (second_label, second)):
        row.label(text=label)
        row.prop(group, prop, text="")


class VIEW3D_PT_export_video_panel(QuiltraSubPanel, bpy.types.Panel):
    bl_label = "Export Video"

    def draw(self, context):
        video = ui_properties(context).export_video_properties
        column = indented_column(self.layout)
        labelled_row(column, "Video Profile", video, "export_profile", factor=0.6)
        box = fold_out(column, video, "show_custom_profile_options", "Custom Profile Options")
        if box is not None:
            _quarters(box, video, "Width (px):", "custom_profile_width", "Height (px):",
                      "custom_profile_height")
            box.label(text="Cameras Angles:")
            cameras = box.box()
            for view in VIDEO_VIEWS:
                cameras.prop(video, f"custom_use_{view}_camera")
                if getattr(video, f"custom_use_{view}_camera"):
                    _quarters(cameras, video, "Width (px):", f"custom_{view}_camera_width",
                              "Height (px):", f"custom_{view}_camera_height")
                    _quarters(cameras, video, "Position X:", f"custom_{view}_camera_position_x",
                              "Position Y:", f"custom_{view}_camera_position_y")
            box.label(text="Overlays:")
            overlays = box.box()
            overlays.prop(video, "custom_overlays_add_quiltra_logo")
            if video.custom_overlays_add_quiltra_logo:
                _quarters(overlays, video, "Scale X:", "custom_overlays_quiltra_logo_scale_x",
                          "Scale Y:", "custom_overlays_quiltra_logo_scale_y")
                _quarters(overlays, video, "Position X:",
                          "custom_overlays_quiltra_logo_position_x", "Position Y:",
                          "custom_overlays_quiltra_logo_position_y")
        operator_button(column, "quiltra._export_video", "Export Video")


BLENDER_PANELS = (VIEW3D_PT_quiltra_main_panel, VIEW3D_PT_load_data, VIEW3D_PT_data_view_panel,
                  VIEW3D_PT_animation_panel, VIEW3D_PT_export_3d_model_panel,
                  VIEW3D_PT_export_video_panel)
