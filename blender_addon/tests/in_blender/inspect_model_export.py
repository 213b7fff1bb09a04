"""Reports a saved scene's rig and then the FBX model imported into an empty scene.

blender <scene.blend> --python inspect_model_export.py -- <report.json> <rig name> <model.fbx>

Report: "rig" (bone names in order, the scene's frame range, and world matrices of every bone at
rest and at every frame of the range) and "fbx" (armatures with their bones, meshes bound to an
armature, action frame ranges and key counts, and the imported armature's world bone matrices at
rest and at each of its keyed frames, in order). Matrices are 4 x 4, rows first, metres.
"""

import json
import sys

import bpy

arguments = sys.argv[sys.argv.index("--") + 1:]
report_path, rig_name, fbx_path = arguments[:3]


def rows(matrix):
    return [list(row) for row in matrix]


def rest_matrices(armature):
    return {bone.name: rows(armature.matrix_world @ bone.matrix_local)
            for bone in armature.data.bones}


def posed_matrices(armature):
    return {bone.name: rows(armature.matrix_world @ bone.matrix) for bone in armature.pose.bones}


def set_frame(scene, frame: float) -> None:
    whole = int(frame // 1)
    scene.frame_set(whole, subframe=frame - whole)


scene = bpy.context.scene
rig = bpy.data.objects[rig_name]
frames = list(range(scene.frame_start, scene.frame_end + 1))
report = {"rig": {"bones": [bone.name for bone in rig.data.bones],
                  "frame_range": [scene.frame_start, scene.frame_end],
                  "rest": rest_matrices(rig), "posed": []}}
for frame in frames:
    scene.frame_set(frame)
    report["rig"]["posed"].append(posed_matrices(rig))

bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_scene.fbx(filepath=fbx_path)
scene = bpy.context.scene
armatures = [obj for obj in bpy.data.objects if obj.type == "ARMATURE"]
report["fbx"] = {
    "armatures": {obj.name: [bone.name for bone in obj.data.bones] for obj in armatures},
    "bound_meshes": [
        {"name": obj.name, "parent": obj.parent.name if obj.parent else None,
         "armature": next((modifier.object.name for modifier in obj.modifiers
                           if modifier.type == "ARMATURE" and modifier.object), None),
         "groups": [group.name for group in obj.vertex_groups],
         "vertices": len(obj.data.vertices)}
        for obj in bpy.data.objects if obj.type == "MESH"],
    "actions": {action.name: {"range": list(action.frame_range),
                              "keys": max(len(curve.keyframe_points) for curve in action.fcurves)}
                for action in bpy.data.actions},
    "animated_armatures": [obj.name for obj in armatures
                           if obj.animation_data and obj.animation_data.action],
}
if len(armatures) == 1 and armatures[0].animation_data and armatures[0].animation_data.action:
    armature = armatures[0]
    curve = max(armature.animation_data.action.fcurves, key=lambda c: len(c.keyframe_points))
    # The importer keys the file's times at the scene's whole frame rate: fractional frames.
    key_frames = [point.co[0] for point in curve.keyframe_points]
    report["fbx"]["rest"] = rest_matrices(armature)
    report["fbx"]["posed"] = []
    for frame in key_frames:
        set_frame(scene, frame)
        report["fbx"]["posed"].append(posed_matrices(armature))
with open(report_path, "w") as file:
    json.dump(report, file)
