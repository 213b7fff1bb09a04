"""The scene's interface settings (`quiltra_ui_properties`): visibility toggles, fold-outs,
motion-path, centre-of-mass projection and base-of-support settings, and one pointer per tool
group. Declared directly, so its bounds hold as given.

No `from __future__ import annotations`: Blender reads the declarations from the annotations.
"""

import bpy

from ..visibility import visibility_toggle_update
from .enum_items import MOTION_PATH_TARGET_ITEMS
from .tool_properties import (AddDataOverlaysProperties, AddJointAnglesProperties,
                              Export3DModelProperties, ExportVideoProperties,
                              FootLockingProperties, LimitMarkersRangeOfMotionProperties,
                              RetargetAnimationProperties)
from .visibility_elements import ViewPanelPropNamesElements


def _color(default):
    return bpy.props.FloatVectorProperty(subtype="COLOR", size=len(default), min=0.0, max=1.0,
                                         default=default)


def _fold_out():
    return bpy.props.BoolProperty(name="", default=False)


def _ui_annotations() -> dict:
    annotations = {}
    for element in ViewPanelPropNamesElements:
        annotations[element.toggle] = bpy.props.BoolProperty(
            name=element.label, default=element.default, description=f"Show {element.label}",
            update=visibility_toggle_update(element))
    for fold_out in ("show_base_elements_options", "show_motion_paths_options",
                     "show_com_vertical_projection_options", "show_joint_angles_options",
                     "show_base_of_support_options"):
        annotations[fold_out] = _fold_out()
    annotations.update(
        motion_path_show_line=bpy.props.BoolProperty(name="Show Line", default=True),
        motion_path_line_thickness=bpy.props.IntProperty(default=2, min=1, max=6),
        motion_path_line_color=_color((1.0, 1.0, 1.0)),
        motion_path_line_color_post=_color((0.5, 0.5, 0.5)),
        motion_path_frames_before=bpy.props.IntProperty(default=10, min=1),
        motion_path_frames_after=bpy.props.IntProperty(default=1, min=1),
        motion_path_frame_step=bpy.props.IntProperty(default=1, min=1),
        motion_path_show_frame_numbers=bpy.props.BoolProperty(name="Show Frame Numbers"),
        motion_path_show_keyframes=bpy.props.BoolProperty(name="Show Keyframes"),
        motion_path_show_keyframe_number=bpy.props.BoolProperty(name="Show Keyframe Number"),
        motion_path_target_element=bpy.props.EnumProperty(items=MOTION_PATH_TARGET_ITEMS),
        com_vertical_projection_neutral_color=_color((1.0, 1.0, 0.0, 1.0)),
        com_vertical_projection_in_bos_color=_color((0.0, 0.125, 1.0, 1.0)),
        com_vertical_projection_out_bos_color=_color((1.0, 0.0, 0.0, 1.0)),
        base_of_support_z_threshold=bpy.props.FloatProperty(
            default=0.1, description="Height under which a foot point touches the ground (m)"),
        base_of_support_point_radius=bpy.props.FloatProperty(
            default=7.0, min=1.0, description="Radius of a point of contact (cm)"),
        base_of_support_color=_color((1.0, 1.0, 1.0, 0.5)),
        add_joint_angles_properties=bpy.props.PointerProperty(type=AddJointAnglesProperties),
        retarget_animation_properties=bpy.props.PointerProperty(
            type=RetargetAnimationProperties),
        limit_markers_range_of_motion_properties=bpy.props.PointerProperty(
            type=LimitMarkersRangeOfMotionProperties),
        foot_locking_properties=bpy.props.PointerProperty(type=FootLockingProperties),
        export_3d_model_properties=bpy.props.PointerProperty(type=Export3DModelProperties),
        export_video_properties=bpy.props.PointerProperty(type=ExportVideoProperties),
        add_data_overlays_properties=bpy.props.PointerProperty(type=AddDataOverlaysProperties),
    )
    return annotations


class QUILTRA_UI_PROPERTIES(bpy.types.PropertyGroup):
    __annotations__ = _ui_annotations()
