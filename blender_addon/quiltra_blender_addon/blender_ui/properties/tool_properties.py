"""The per-tool settings groups, one pointer each under the scene's `quiltra_ui_properties`.

No `from __future__ import annotations` here: Blender reads the property declarations from the
class annotations as objects.
"""

import bpy

from .enum_items import (AXIS_CONVENTION_ITEMS, BONES_NAMING_ITEMS, EXPORT_PROFILE_ITEMS,
                         FOOT_LOCKING_METHOD_ITEMS, HAND_DAMPED_TRACK_ITEMS,
                         HAND_LOCKED_TRACK_ITEMS, JOINT_ANGLE_TEXT_ORIENTATION_ITEMS,
                         MODEL_FORMAT_ITEMS, OWNER_SPACE_ITEMS, PRIMARY_BONE_AXIS_ITEMS,
                         ROTATION_MIXMODE_ITEMS, SECONDARY_BONE_AXIS_ITEMS, TARGET_FOOT_ITEMS,
                         TARGET_SPACE_ITEMS, VIDEO_VIEWS, VIEWPORT_POSITION_ITEMS,
                         joint_angle_items, joint_angle_parameter_items, root_bone_items,
                         time_series_parameter_items)
from .property_types import PropertyTypes

# Fixed when the add-on's code loads; Blender keeps pointers into these strings.
_JOINT_ANGLE_ITEMS = joint_angle_items()
_TIME_SERIES_PARAMETER_ITEMS = time_series_parameter_items()
_ROM_GAUGE_PARAMETER_ITEMS = joint_angle_parameter_items()


def _fold_out():
    return PropertyTypes.Bool()


class AddJointAnglesProperties(bpy.types.PropertyGroup):
    joint_angle: PropertyTypes.Enum(name="Joint Angle", items=_JOINT_ANGLE_ITEMS)
    joint_angle_radius: PropertyTypes.Float(default=10.0, min=0.0,
                                            description="Angle arc radius in centimetres")
    joint_angle_overwrite_colors: PropertyTypes.Bool(
        description="Use the colours below instead of each angle's own colours")
    joint_angle_color: PropertyTypes.FloatVector(default=(0.694, 0.082, 0.095, 1.0))
    joint_angle_text_color: PropertyTypes.FloatVector(default=(1.0, 0.365, 0.048, 1.0))
    joint_angle_text_size: PropertyTypes.Float(default=5.0, min=0.0,
                                               description="Text size in centimetres")
    joint_angle_text_orientation: PropertyTypes.Enum(items=JOINT_ANGLE_TEXT_ORIENTATION_ITEMS)
    joint_angle_text_local_x_offset: PropertyTypes.Float(default=3.0,
                                                         description="Text offset in centimetres")
    joint_angle_text_local_y_offset: PropertyTypes.Float(default=0.0,
                                                         description="Text offset in centimetres")


class AddDataOverlaysProperties(bpy.types.PropertyGroup):
    show_add_data_overlays_options: _fold_out()
    show_time_series_plot_options: _fold_out()
    show_rom_gauge_options: _fold_out()
    common_viewport_position: PropertyTypes.Enum(items=VIEWPORT_POSITION_ITEMS)
    common_custom_position_x: PropertyTypes.Int(default=10, min=0)
    common_custom_position_y: PropertyTypes.Int(default=10, min=0)
    common_overlay_margin: PropertyTypes.Int(default=10, min=0)
    common_overlay_width: PropertyTypes.Int(default=400, min=10)
    common_overlay_height: PropertyTypes.Int(default=300, min=10)
    time_series_plot_parameter: PropertyTypes.Enum(items=_TIME_SERIES_PARAMETER_ITEMS)
    time_series_window_size: PropertyTypes.Int(default=200, min=10)
    time_series_line_color: PropertyTypes.FloatVector(
        default=(0.371235, 0.672444, 0.693872, 1.0))
    time_series_current_frame_line_color: PropertyTypes.FloatVector(
        default=(0.693868, 0.082283, 0.095308, 1.0))
    time_series_background_color: PropertyTypes.FloatVector(
        default=(0.0185, 0.056129, 0.05448, 0.2))
    time_series_line_width: PropertyTypes.Float(default=1.0, min=0.1, precision=1)
    time_series_current_frame_line_width: PropertyTypes.Float(default=1.5, min=0.1, precision=1)
    time_series_border_line_width: PropertyTypes.Float(default=1.0, min=0.1, precision=1)
    rom_gauge_parameter: PropertyTypes.Enum(items=_ROM_GAUGE_PARAMETER_ITEMS)


class Export3DModelProperties(bpy.types.PropertyGroup):
    show_export_fbx_format_options: _fold_out()
    model_destination_folder: PropertyTypes.Path(
        description="Folder that receives the model")
    model_format: PropertyTypes.Enum(items=MODEL_FORMAT_ITEMS)
    bones_naming_convention: PropertyTypes.Enum(items=BONES_NAMING_ITEMS)
    rest_pose_type: PropertyTypes.Enum(items=BONES_NAMING_ITEMS)
    restore_defaults_after_export: PropertyTypes.Bool(
        default=True, description="Restore the original bone names, rest pose and "
                                  "added/deleted bone after exporting the model")
    fbx_add_leaf_bones: PropertyTypes.Bool()
    fbx_primary_bone_axis: PropertyTypes.Enum(items=PRIMARY_BONE_AXIS_ITEMS)
    fbx_secondary_bone_axis: PropertyTypes.Enum(items=SECONDARY_BONE_AXIS_ITEMS)


def _export_video_annotations() -> dict:
    annotations = {
        "show_custom_profile_options": _fold_out(),
        "export_profile": PropertyTypes.Enum(items=EXPORT_PROFILE_ITEMS),
        "custom_profile_width": PropertyTypes.Int(default=1920),
        "custom_profile_height": PropertyTypes.Int(default=1080),
    }
    for view in VIDEO_VIEWS:
        annotations[f"custom_use_{view}_camera"] = PropertyTypes.Bool(
            name=f"{view.capitalize()} Camera", default=view == "front")
        annotations[f"custom_{view}_camera_width"] = PropertyTypes.Int(default=1920)
        annotations[f"custom_{view}_camera_height"] = PropertyTypes.Int(default=1080)
        for axis in "xy":
            annotations[f"custom_{view}_camera_position_{axis}"] = PropertyTypes.Float(
                default=0.0, min=-0.5, max=0.5)
    annotations["custom_overlays_add_quiltra_logo"] = PropertyTypes.Bool(name="Quiltra Logo",
                                                                         default=True)
    for axis in "xy":
        annotations[f"custom_overlays_quiltra_logo_scale_{axis}"] = PropertyTypes.Float(
            default=0.2, min=0.01, max=1.0)
    annotations["custom_overlays_quiltra_logo_position_x"] = PropertyTypes.Float(
        default=0.45, min=-0.5, max=0.5)
    annotations["custom_overlays_quiltra_logo_position_y"] = PropertyTypes.Float(
        default=0.4, min=-0.5, max=0.5)
    return annotations


class ExportVideoProperties(bpy.types.PropertyGroup):
    # Positions are offsets from the frame's centre as fractions of the total resolution.
    __annotations__ = _export_video_annotations()


class FootLockingProperties(bpy.types.PropertyGroup):
    show_foot_locking_options: _fold_out()
    show_fgm_options: _fold_out()
    foot_locking_method: PropertyTypes.Enum(items=FOOT_LOCKING_METHOD_ITEMS)
    fgm_target_foot: PropertyTypes.Enum(items=TARGET_FOOT_ITEMS)
    fgm_z_threshold: PropertyTypes.Float(
        default=0.02, description="Height under which foot markers are lock candidates (m)")
    fgm_ground_level: PropertyTypes.Float(
        default=0.0, description="Markers lower than this are set to it (m)")
    fgm_negative_height_limit: PropertyTypes.Float(
        default=0.02, description="Most lift given to the leg when a foot marker dips below "
                                  "the ground (m)")
    fgm_min_lock_frames: PropertyTypes.Int(
        default=10, min=1, description="Consecutive frames below the threshold that start a lock")
    fgm_blend_frames: PropertyTypes.Int(
        default=5, min=0, description="Frames at the start of a lock whose correction is eased in")
    fgm_xy_radius: PropertyTypes.Float(
        default=0.02, min=0.001, description="Largest horizontal distance from the moving "
                                             "average for a lock candidate (m)")
    fgm_xy_moving_average_window: PropertyTypes.Int(
        default=5, min=1, description="Frames before and after the current one in the moving "
                                      "average")
    fgm_knee_hip_compensation_coefficient: PropertyTypes.FloatVector(
        subtype="NONE", size=3, default=(0.0, 0.0, 1.0))
    fgm_compensate_upper_body: PropertyTypes.Bool(
        default=True, description="Pass the height change on to the upper-body markers")


class LimitMarkersRangeOfMotionProperties(bpy.types.PropertyGroup):
    show_limit_markers_range_of_motion_options: _fold_out()
    limit_palm_markers: PropertyTypes.Bool(description="Limit the palm markers")
    limit_proximal_phalanx_markers: PropertyTypes.Bool(default=True)
    limit_intermediate_phalanx_markers: PropertyTypes.Bool(default=True)
    limit_distal_phalanx_markers: PropertyTypes.Bool(default=True)
    range_of_motion_scale: PropertyTypes.Float(
        default=1.0, min=0.0, precision=2,
        description="Factor on every limited range: 1.0 keeps the bone definitions' ranges")
    hand_locked_track_marker: PropertyTypes.Enum(
        items=HAND_LOCKED_TRACK_ITEMS, description="Marker the hand's z axis points to")
    hand_damped_track_marker: PropertyTypes.Enum(
        items=HAND_DAMPED_TRACK_ITEMS, description="Marker the hand's y axis points to")


class RetargetBonePair(bpy.types.PropertyGroup):
    source_bone: PropertyTypes.String(name="Source Bone")
    target_bone: PropertyTypes.String(name="Target Bone")


# The last items given to Blender, per enum: Blender keeps pointers into their strings.
_ITEM_CACHE = {}


def get_available_armatures(group, context):
    items = [(obj.name, obj.name, "") for obj in bpy.data.objects if obj.type == "ARMATURE"]
    _ITEM_CACHE["armatures"] = items
    return items


def get_available_bones(group, context, side: str):
    armature = bpy.data.objects.get(getattr(group, f"retarget_{side}_armature") or "")
    items = []
    if armature is not None and armature.type == "ARMATURE":
        items = root_bone_items(bone.name for bone in armature.pose.bones)
    _ITEM_CACHE[f"{side}_bones"] = items
    return items


def _axis_convention(side: str, axis: str):
    return PropertyTypes.Enum(
        items=AXIS_CONVENTION_ITEMS[axis],
        description=f"Which local axis of the {side} armature plays the part of {axis} "
                    "(Mixamo=x-zy)")


class RetargetAnimationProperties(bpy.types.PropertyGroup):
    show_retarget_animation_options: _fold_out()
    retarget_source_armature: PropertyTypes.Enum(items=get_available_armatures)
    retarget_target_armature: PropertyTypes.Enum(items=get_available_armatures)
    retarget_source_root_bone: PropertyTypes.Enum(
        items=lambda group, context: get_available_bones(group, context, "source"))
    retarget_target_root_bone: PropertyTypes.Enum(
        items=lambda group, context: get_available_bones(group, context, "target"))
    retarget_source_x_axis_convention: _axis_convention("source", "x")
    retarget_source_y_axis_convention: _axis_convention("source", "y")
    retarget_source_z_axis_convention: _axis_convention("source", "z")
    retarget_target_x_axis_convention: _axis_convention("target", "x")
    retarget_target_y_axis_convention: _axis_convention("target", "y")
    retarget_target_z_axis_convention: _axis_convention("target", "z")
    retarget_target_bone_rotation_mixmode: PropertyTypes.Enum(items=ROTATION_MIXMODE_ITEMS)
    retarget_target_bone_rotation_target_space: PropertyTypes.Enum(items=TARGET_SPACE_ITEMS)
    retarget_target_bone_rotation_owner_space: PropertyTypes.Enum(items=OWNER_SPACE_ITEMS)
    retarget_pairs: PropertyTypes.Collection(type=RetargetBonePair)
    active_pair_index: PropertyTypes.Int()
