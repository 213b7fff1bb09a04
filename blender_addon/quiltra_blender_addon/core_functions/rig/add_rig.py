"""The rig stage: an armature built bone by bone from median lengths and a rest pose, its bone
constraints on the marker empties, and a bake of its pose over the scene's frame range."""

from __future__ import annotations

import bpy

from ...data_models.armatures.armature_definitions import (ROOT_BONE_NAME, ArmatureType,
                                                           armature_id)
from ...data_models.armatures.bone_constraints import get_bone_constraint_definitions
from ...data_models.armatures.pose_definitions import PoseType
from ...utilities.selection import deselect_all
from .bake_pose import bake_pose
from .bone_constraints import TracksOnHeads, apply_bone_constraints
from .rest_geometry import AddRigMethods, pose_from_rest_pose, rest_geometry


def create_rig(bone_data, rig_name: str, parent_object,
               add_rig_method: AddRigMethods = AddRigMethods.BY_BONE, keep_symmetry: bool = False,
               add_fingers_constraints: bool = False, bone_constraint_definitions=None,
               use_limit_rotation: bool = False, rest_pose: str = "tpose"):
    """bone_constraint_definitions: the caller's copy of the constraint table, whose targets
    become the names of the empties found (a fresh copy when absent)."""
    if bone_constraint_definitions is None:
        bone_constraint_definitions = get_bone_constraint_definitions()
    deselect_all()
    pose_definition = pose_from_rest_pose(rest_pose)
    rig = add_rig_by_method(add_rig_method=add_rig_method, bone_data=bone_data,
                            keep_symmetry=keep_symmetry, parent_object=parent_object,
                            rig_name=rig_name, rest_pose=rest_pose)
    rig.parent = parent_object
    bpy.ops.object.mode_set(mode="OBJECT")
    apply_bone_constraints(rig=rig, add_fingers_constraints=add_fingers_constraints,
                           parent_object=parent_object,
                           bone_constraint_definitions=bone_constraint_definitions,
                           armature_definition=ArmatureType.QUILTRA,
                           pose_definition=pose_definition,
                           use_limit_rotation=use_limit_rotation)
    bake_rig_pose(rig)
    bpy.ops.object.mode_set(mode="OBJECT")
    deselect_all()
    return rig


def bake_rig_pose(rig) -> None:
    """Bakes every bone over the scene's range (the data's frames 0 .. N - 1), in pose mode.

    A track constraint is keyed not to act in the frames where its target sits on its bone's
    head."""
    scene = bpy.context.scene
    bpy.context.view_layer.objects.active = rig
    rig.select_set(True)
    bpy.ops.object.mode_set(mode="POSE")
    tracks = TracksOnHeads(rig, scene.frame_end - scene.frame_start + 1)
    bake_pose(rig, scene.frame_start, scene.frame_end, on_frame=tracks.read_frame,
              extra_curves=tracks.influence_curves)


def add_rig_by_method(add_rig_method, bone_data, keep_symmetry: bool, parent_object,
                      rig_name: str, rest_pose: str):
    if add_rig_method == AddRigMethods.BY_BONE:
        return add_rig_by_bone(bone_data=bone_data, rig_name=rig_name,
                               armature_definition=ArmatureType.QUILTRA,
                               pose=pose_from_rest_pose(rest_pose))
    raise ValueError(f"Invalid add rig method: {add_rig_method}")


def add_rig_by_bone(bone_data, rig_name: str, armature_definition=ArmatureType.QUILTRA,
                    pose=PoseType.QUILTRA_TPOSE):
    """The rig object with its bones at their rest geometry, left in edit mode."""
    print("Adding rig to scene bone by bone...")
    armature_id(armature_definition)
    geometry = rest_geometry(bone_data, armature_definition, pose)

    bpy.ops.object.armature_add(enter_editmode=False, align="WORLD", location=(0.0, 0.0, 0.0))
    rig = bpy.context.active_object
    rig.name = rig_name
    rig.data.name = ROOT_BONE_NAME
    bpy.ops.object.mode_set(mode="EDIT")
    edit_bones = rig.data.edit_bones
    default_bone = edit_bones.get(bpy.app.translations.pgettext_data("Bone"))
    if default_bone is not None:
        edit_bones.remove(default_bone)

    for name, bone in geometry.items():
        edit_bone = edit_bones.new(name)
        edit_bone.head = bone.head
        edit_bone.tail = bone.tail
        edit_bone.roll = bone.roll
        if bone.parent is not None:
            edit_bone.parent = edit_bones[bone.parent]
            edit_bone.use_connect = bone.connected
    return rig
