"""Adds the visual aids and retargets a renamed copy of the rig in a saved scene, reports as JSON
what a test checks, and saves the result.

    blender <file.blend> --python apply_visual_aids.py -- <report> <data parent> <output .blend>

Joint angles ("all"); the motion paths of center_of_mass_mesh and left_hip, then Clear All; the
rig copied and renamed to the Mixamo names, bone mapping, retargeting run twice; bone rotation
limits on the recording's rig and on a full rig built here.
"""

import json
import sys
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS_FOLDER.parent), str(_TESTS_FOLDER)]

from printed_output import quietly  # noqa: E402
from quiltra_blender_addon.core_functions.joint_angles.joint_angle_visuals import (  # noqa: E402
    add_joint_angles)
from quiltra_blender_addon.core_functions.motion_path.motion_path import (  # noqa: E402
    add_motion_path, clear_all_motion_paths)
from quiltra_blender_addon.core_functions.retarget.retarget import (  # noqa: E402
    RETARGET_CONSTRAINT_PREFIX, detect_bone_mapping, retarget_animation,
    set_bone_rotation_limits)
from quiltra_blender_addon.core_functions.rig.add_rig import add_rig_by_bone  # noqa: E402
from quiltra_blender_addon.data_models.armatures.retarget_tables import (  # noqa: E402
    COMMON_BONE_NAMES)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (  # noqa
    JOINT_ANGLE_NAMES)
from scope_settings import use_scope  # noqa: E402
from test_rig_tables import example_bone_data  # noqa: E402

RETARGET_FRAMES = (0, 20, 39)

report_path, data_parent_name, output_path = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
data_parent = bpy.data.objects[data_parent_name]
use_scope(data_parent)
report = {}

# Joint angles.
_, printed = quietly(add_joint_angles, data_parent, JOINT_ANGLE_NAMES)
report["joint_angle_lines"] = printed.splitlines()

# Motion paths: each path point against where its object is on that frame.
paths = {}
for element in ("center_of_mass_mesh", "left_hip"):
    quietly(add_motion_path, bpy.context, element, use_custom_color=True)
    with_paths = [obj for obj in bpy.data.objects if obj.motion_path is not None]
    obj = next(o for o in with_paths if o.name.startswith(element))
    path = obj.motion_path
    positions = []
    for index in range(len(path.points)):
        scene.frame_set(path.frame_start + index)
        positions.append(list(obj.matrix_world.translation))
    paths[element] = {"objects": sorted(o.name for o in with_paths), "name": obj.name,
                      "frame_start": path.frame_start, "frame_end": path.frame_end,
                      "points": [list(point.co) for point in path.points],
                      "positions": positions, "color": list(path.color),
                      "use_custom_color": path.use_custom_color,
                      "selected": [o.name for o in bpy.context.selected_objects]}
quietly(clear_all_motion_paths, data_parent)
report["motion_paths"] = paths
report["after_clear_all"] = {
    "with_paths": [obj.name for obj in bpy.data.objects if obj.motion_path is not None],
    "selected": [obj.name for obj in bpy.context.selected_objects]}

# A bare copy of the recording's rig under the Mixamo names of the name table.
source = next(obj for obj in data_parent.children_recursive if obj.type == "ARMATURE")
target = source.copy()
target.data = source.data.copy()
target.name = "mixamo_rig"
target.parent = None
target.animation_data_clear()
bpy.context.collection.objects.link(target)
for bone in target.pose.bones:
    for constraint in list(bone.constraints):
        bone.constraints.remove(constraint)
mixamo_names = {}
for row in COMMON_BONE_NAMES:
    mixamo = next((name for name in row if name.startswith("mixamorig:")), None)
    own = "face" if row[0] == "head" else row[0]
    if mixamo is not None and own in target.data.bones:
        target.data.bones[own].name = mixamo
        mixamo_names[own] = mixamo

pairs, printed = quietly(detect_bone_mapping, source, target)
report["mapping"] = {"pairs": pairs, "printed": printed, "renamed": mixamo_names,
                     "target_bones": [bone.name for bone in target.pose.bones]}


def rig_state(rig):
    return {"constraints": {bone.name: [c.name for c in bone.constraints]
                            for bone in rig.pose.bones},
            "object_constraints": [c.name for c in rig.constraints]}


def rolls_of(rig):
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    rolls = {bone.name: bone.roll for bone in rig.data.edit_bones}
    bpy.ops.object.mode_set(mode="OBJECT")
    return rolls


def relative_rotations(rig):
    """bone -> (quaternion of its pose matrix against its parent's, determinant of its pose
    rotation)."""
    rotations = {}
    for bone in rig.pose.bones:
        matrix = bone.matrix if bone.parent is None else bone.parent.matrix.inverted() @ bone.matrix
        rotations[bone.name] = [list(matrix.to_quaternion()),
                                bone.matrix.to_3x3().determinant()]
    return rotations


retarget = {"rolls_before": rolls_of(target)}
arguments = (source, target, pairs, "pelvis", "mixamorig:Hips", ("x", "y", "z"), ("x", "y", "z"))
retarget["printed"] = quietly(retarget_animation, *arguments)[1]
retarget["rolls_once"] = rolls_of(target)
retarget["once"] = rig_state(target)
quietly(retarget_animation, *arguments)
retarget["rolls_twice"] = rolls_of(target)
retarget["twice"] = rig_state(target)
retarget["frames"] = {}
for frame in RETARGET_FRAMES:
    scene.frame_set(frame)
    retarget["frames"][frame] = {
        "source": relative_rotations(source), "target": relative_rotations(target),
        "source_root_head": list(source.matrix_world @ source.pose.bones["pelvis"].head),
        "target_root_head": list(target.matrix_world @ target.pose.bones["mixamorig:Hips"].head)}
try:
    quietly(retarget_animation, source, target, pairs, "Armature_origin", "mixamorig:Hips",
            ("x", "y", "z"), ("x", "y", "z"))
    retarget["armature_origin_source"] = "accepted"
except ValueError as error:
    retarget["armature_origin_source"] = str(error)
retarget["after_refusal"] = rig_state(target)
retarget["prefix"] = RETARGET_CONSTRAINT_PREFIX
report["retarget"] = retarget

# Bone rotation limits: the recording's rig, then a full rig under its own data parent.
limits = {"recording": quietly(set_bone_rotation_limits, data_parent)}
full_origin = bpy.data.objects.new("full_origin", None)
bpy.context.collection.objects.link(full_origin)
full_rig = quietly(add_rig_by_bone, example_bone_data(), "full_rig")[0]
bpy.ops.object.mode_set(mode="OBJECT")
full_rig.parent = full_origin
limits["full"] = quietly(set_bone_rotation_limits, full_origin)
limits["full_bones"] = len(full_rig.pose.bones)
limits["limited"] = {bone.name: [[c.owner_space, c.min_x, c.max_x, c.min_y, c.max_y, c.min_z,
                                   c.max_z, c.use_limit_x, c.use_limit_y, c.use_limit_z]
                                  for c in bone.constraints if c.type == "LIMIT_ROTATION"]
                     for bone in full_rig.pose.bones}
report["limits"] = limits

bpy.ops.wm.save_as_mainfile(filepath=output_path)
Path(report_path).write_text(json.dumps(report))
