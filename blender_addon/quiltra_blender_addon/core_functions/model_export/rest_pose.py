"""The rig in a target skeleton's rest pose, and the marker empties placed on its rest bones."""

from __future__ import annotations

import bpy
import numpy as np

from ...data_models.mascot.mascot_tables import get_empty_markers
from ...data_models.model_export.target_skeletons import (DAZ_G8_1, METAHUMAN,
                                                          daz_spine_001_length,
                                                          rest_pose_type_rotations)
from ...data_models.skeleton.sides import SIDES
from ...utilities.object_hierarchy import descendants
from ...utilities.selection import deselect_all, to_object_mode
from ...utilities.vector_maths import distance_from_line, euler_xyz_matrix
from ..meshes.tamsel.attach_tamsel_mesh import align_markers_to_armature, get_bone_info
from ..motion_cleanup.marker_curve_table import MarkerCurveTable
from ..motion_cleanup.marker_table import find_marker
from ..setup_scene.parent_empties import EMPTIES_PARENT_NAME

# A target nearer than this to an axis its track turns about gives the track no direction.
_ON_AXIS_METRES = 1e-4


def find_marker_parent(data_parent_empty):
    """The data parent's direct child whose name contains "empties_parent"."""
    for child in data_parent_empty.children:
        if EMPTIES_PARENT_NAME in child.name:
            return child
    raise ValueError(f"No {EMPTIES_PARENT_NAME} under {data_parent_empty.name}")


def find_descendant(data_parent_empty, word: str):
    found = next((obj for obj in descendants(data_parent_empty) if word in obj.name), None)
    if found is None:
        raise ValueError(f"No object whose name contains '{word}' under "
                         f"{data_parent_empty.name}")
    return found


def rest_pose_rows(rest_pose_type: str):
    if rest_pose_type not in rest_pose_type_rotations:
        raise ValueError(f"Unknown rest pose type: {rest_pose_type}")
    return rest_pose_type_rotations[rest_pose_type]


def set_armature_rest_pose(data_parent_empty, armature, rest_pose_type: str) -> None:
    """Rebuilds the rig's rest pose in the target's, with the rig changes the target needs
    (thighs under the pelvis, thumbs under the hands; DAZ: corrections and forearm twists)."""
    print("Setting armature rest pose...")
    rows = rest_pose_rows(rest_pose_type)
    to_object_mode()
    deselect_all()
    armature.select_set(True)
    bone_info = get_bone_info(armature)
    bpy.context.view_layer.objects.active = armature
    bpy.ops.object.mode_set(mode="EDIT")
    edit_bones = armature.data.edit_bones
    # In bone order: a connected child's head follows its parent's new tail.
    for bone in edit_bones:
        row = rows.get(bone.name)
        if row is None:
            continue
        if ("palm" in bone.name or "thumb.carpal" in bone.name) and bone.parent is not None:
            bone.head = bone.parent.head
        length = bone_info[bone.name]["length"]
        bone.tail = (np.asarray(bone.head) + euler_xyz_matrix(row.rotation)
                     @ np.array([0.0, 0.0, length]))
        bone.roll = row.roll
    thumbs = []
    for bone in list(edit_bones):
        if "thigh" in bone.name and edit_bones.get("pelvis") is not None:
            bone.use_connect = False
            bone.parent = edit_bones["pelvis"]
        elif "thumb.01" in bone.name:
            side = "L" if ".L" in bone.name else "R"
            bone.use_connect = False
            bone.parent = edit_bones.get(f"hand.{side}")
            carpal = edit_bones.get(f"thumb.carpal.{side}")
            if carpal is not None:
                edit_bones.remove(carpal)
            thumbs.append((bone.name, side))
    if rest_pose_type == DAZ_G8_1:
        spine, spine_001 = edit_bones.get("spine"), edit_bones.get("spine.001")
        if spine is not None and spine_001 is not None:
            spine_001.length = daz_spine_001_length(bone_info["spine"]["length"],
                                                    bone_info["spine.001"]["length"])
            print("New spine.001 length:", spine_001.length)
        for side in SIDES:
            forearm = edit_bones.get(f"forearm.{side.suffix}")
            if forearm is None:
                continue
            twist = edit_bones.new(f"forearm_twist.{side.suffix}")
            twist.head, twist.tail, twist.roll = forearm.head, forearm.tail, forearm.roll
            twist.parent = forearm
            twist.use_connect = False
    bpy.ops.object.mode_set(mode="POSE")
    pose_bones = armature.pose.bones
    for name, side in thumbs:
        word = "left" if side == "L" else "right"
        constraints = pose_bones[name].constraints
        copy = constraints.new("COPY_LOCATION")
        copy.target = find_descendant(data_parent_empty, f"{word}_hand_thumb_cmc")
        constraints.move(len(constraints) - 1, 0)
    if rest_pose_type == METAHUMAN:
        for word, side, *_ in SIDES:
            hand = pose_bones.get(f"hand.{side}")
            if hand is None:
                continue
            for constraint_name, point in (("Damped Track", "middle_finger_mcp"),
                                           ("Locked Track", "index_finger_mcp")):
                constraint = hand.constraints.get(constraint_name)
                if constraint is not None:
                    constraint.target = find_descendant(data_parent_empty,
                                                        f"{word}_hand_{point}")
    if rest_pose_type == DAZ_G8_1:
        _add_daz_corrections(data_parent_empty, armature)
    bpy.ops.object.mode_set(mode="OBJECT")


def _add_constraint(pose_bone, kind: str, name: str, target, influence: float, **settings):
    constraint = pose_bone.constraints.new(kind)
    constraint.name = name
    constraint.target = target
    constraint.influence = influence
    for key, value in settings.items():
        setattr(constraint, key, value)
    return constraint


def _add_daz_corrections(data_parent_empty, armature) -> None:
    pose_bones = armature.pose.bones
    if "face" in pose_bones:
        _add_constraint(pose_bones["face"], "DAMPED_TRACK", "DazG8.1_Face_Correction",
                        find_descendant(data_parent_empty, "nose"), 0.6, track_axis="TRACK_Z")
    trunk_center = None
    if "pelvis" in pose_bones or "spine" in pose_bones:
        trunk_center = find_descendant(data_parent_empty, "trunk_center")
    if "pelvis" in pose_bones:
        _add_constraint(pose_bones["pelvis"], "LOCKED_TRACK", "DazG8.1_Pelvis_Correction",
                        trunk_center, 0.87, track_axis="TRACK_Y", lock_axis="LOCK_X")
    if "spine" in pose_bones:
        _add_constraint(pose_bones["spine"], "DAMPED_TRACK", "DazG8.1_Spine_Correction",
                        trunk_center, 0.2, track_axis="TRACK_NEGATIVE_Z")
    markers = MarkerCurveTable.from_data_parent(data_parent_empty)
    for word, side, *_ in SIDES:
        twist, forearm = pose_bones.get(f"forearm_twist.{side}"), pose_bones.get(f"forearm.{side}")
        if twist is None or forearm is None:
            continue
        _add_constraint(twist, "COPY_ROTATION", "Copy Rotation", armature, 0.5,
                        subtarget=f"hand.{side}", use_x=False, use_y=True, use_z=False,
                        target_space="LOCAL", owner_space="LOCAL")
        target = find_descendant(data_parent_empty, f"{word}_hand_thumb_cmc")
        if _on_forearm_axis(markers, word, target):
            print(f"Skipping DazG8.1_Forearm_Bend_Correction of {forearm.name}: its target "
                  f"{target.name} lies on the bone's axis (a hand never seen).")
            continue
        _add_constraint(forearm, "LOCKED_TRACK", "DazG8.1_Forearm_Bend_Correction", target,
                        0.35, track_axis="TRACK_Z", lock_axis="LOCK_Y")


def _on_forearm_axis(table: MarkerCurveTable, word: str, target) -> bool:
    """Whether the target's keys put it, on some frame, on the line from the elbow marker to the
    wrist marker, the forearm's axis and the axis its locked track turns about: there the track
    has no direction to turn to, and tiny differences turn it anywhere (all of a hand never seen
    sits on the wrist)."""
    head = find_marker(table.markers, f"{word}_elbow")
    aim = find_marker(table.markers, f"{word}_wrist")
    if head is None or aim is None or target.name not in table.markers:
        return False
    head, aim, point = table.markers[head], table.markers[aim], table.markers[target.name]
    if not head.shape == aim.shape == point.shape:
        return False
    return bool(np.any(distance_from_line(point.T, head.T, aim.T) < _ON_AXIS_METRES))


def set_armature_pose_by_markers(data_parent_empty, armature) -> None:
    """Moves the marker empties onto the rig's rest bones and keys them at the current frame."""
    markers = list(find_marker_parent(data_parent_empty).children)
    align_markers_to_armature(markers, get_empty_markers(), get_bone_info(armature))
    frame = bpy.context.scene.frame_current
    for marker in markers:
        marker.keyframe_insert(data_path="location", frame=frame)
