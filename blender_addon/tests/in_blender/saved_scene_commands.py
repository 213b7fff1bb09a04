"""Opens a scene saved by the server's background export with the add-on enabled, runs every
scoped command on it, then the command table of refusals and recoveries; reports JSON:

    blender --python saved_scene_commands.py -- <out.json> <scene.blend> <recording folder>
        <folder that is no recording> <model folder>

Each command's entry is [its result, or the text of the error it reported].
"""

import json
import sys
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER))

from in_blender.addon_install import install_and_enable  # noqa: E402

report_path, blend_path, recording_folder, not_a_recording, model_folder = \
    sys.argv[sys.argv.index("--") + 1:]
report = {}


def scene():
    return bpy.context.scene


def run(name):
    try:
        return sorted(getattr(bpy.ops.quiltra, name)())
    except RuntimeError as error:
        return str(error).strip()


def foot_keys():
    """z keys of the foot markers of the scoped recording."""
    from quiltra_blender_addon.core_functions.empties.fcurves import (
        get_fcurves_from_object_action)
    keys = {}
    for marker in bpy.data.objects[scene().quiltra_properties.scope_data_parent] \
            .children_recursive:
        if marker.name.split(".")[0] in ("left_heel", "right_heel", "left_foot_index",
                                         "right_foot_index", "left_ankle", "right_ankle"):
            curve = next(c for c in get_fcurves_from_object_action(marker) if c.array_index == 2)
            keys[marker.name] = [point.co[1] for point in curve.keyframe_points]
    return keys


def listing():
    properties = scene().quiltra_properties
    return {"loaded": [item.name for item in properties.data_parent_collection],
            "scope": properties.scope_data_parent, "recording_path": properties.recording_path}


install_and_enable()
bpy.ops.wm.open_mainfile(filepath=blend_path)
report["opened"] = listing()

# Every scoped command on the opened scene.
ui = scene().quiltra_ui_properties
before = foot_keys()
ui.foot_locking_properties.fgm_z_threshold = 0.1
report["foot_locking"] = run("_foot_locking")
report["foot_keys_changed"] = before != foot_keys()
ui.export_3d_model_properties.model_destination_folder = model_folder
ui.export_3d_model_properties.model_format = "bvh"
ui.export_3d_model_properties.rest_pose_type = "metahuman"
rig = next(obj for obj in bpy.data.objects if obj.type == "ARMATURE")
bone_order = [bone.name for bone in rig.data.bones]
report["scoped"] = {name: run(name) for name in (
    "_add_com_vertical_projection", "_add_base_of_support", "_add_joint_angles",
    "_clear_all_motion_paths", "_set_bone_rotation_limits", "_limit_markers_range_of_motion",
    "_export_3d_model", "_add_time_series_plot", "_add_rom_gauge", "_clear_all_data_overlays")}
report["bone_order_kept"] = [bone.name for bone in rig.data.bones] == bone_order
ui.show_tracked_points = False
report["markers_hidden"] = all(
    marker.hide_get() for marker in bpy.data.objects["empties_parent"].children)
report["objects"] = sorted(obj.name for obj in bpy.data.objects)

# The command table.
report["clear_scene"] = run("_clear_scene")
retarget = ui.retarget_animation_properties
report["detect_bone_mapping_without_armature"] = run("_detect_bone_mapping")
report["retarget_without_armature"] = run("_retarget_animation")
scene().quiltra_properties.recording_path = recording_folder
report["export_video_with_nothing_loaded"] = run("_export_video")

blocks_before = {name: len(getattr(bpy.data, name)) for name in
                 ("objects", "meshes", "armatures", "actions", "materials", "collections")}
scene().quiltra_properties.recording_path = not_a_recording
report["load_not_a_recording"] = run("_load_data")
report["blocks_after_failed_load"] = {name: len(getattr(bpy.data, name)) - count
                                      for name, count in blocks_before.items()}
report["listing_after_failed_load"] = listing()

bpy.ops.object.armature_add()
bpy.ops.object.mode_set(mode="POSE")
scene().quiltra_properties.recording_path = recording_folder
report["load_in_pose_mode"] = run("_load_data")
report["after_first_load"] = listing()
report["parents"] = sorted(obj.name for obj in bpy.data.objects if "parent" in obj.name)
rig = bpy.data.objects[Path(recording_folder).name + "_rig"]
bpy.context.view_layer.objects.active = rig
bpy.ops.object.mode_set(mode="EDIT")
report["load_in_edit_mode"] = run("_load_data")
report["after_second_load"] = listing()
report["mode"] = bpy.context.object.mode
Path(report_path).write_text(json.dumps(report, indent=1))
