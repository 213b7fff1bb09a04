"""Reports a saved scene's rig and then the FBX model imported into an empty scene.

blender <scene.blend> --python inspect_model_export.py -- <report.json> <rig name> <model.fbx>
    <frame>...

Report: "rig" (bone names, rest heads, posed heads at each frame, armature space in metres) and
"fbx" (armatures with their bones, meshes bound to an armature, action frame ranges and key counts).
"""

import json
import sys

import bpy

arguments = sys.argv[sys.argv.index("--") + 1:]
report_path, rig_name, fbx_path = arguments[:3]
frames = [int(frame) for frame in arguments[3:]]

scene = bpy.context.scene
rig = bpy.data.objects[rig_name]
report = {"rig": {"bones": [bone.name for bone in rig.data.bones],
                  "rest_heads": {bone.name: list(bone.head_local) for bone in rig.data.bones},
                  "frame_range": [scene.frame_start, scene.frame_end],
                  "posed_heads": {}}}
for frame in frames:
    scene.frame_set(frame)
    report["rig"]["posed_heads"][str(frame)] = {bone.name: list(bone.head)
                                                for bone in rig.pose.bones}

bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_scene.fbx(filepath=fbx_path)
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
with open(report_path, "w") as file:
    json.dump(report, file)
