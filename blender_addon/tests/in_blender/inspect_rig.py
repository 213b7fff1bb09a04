"""Writes what a saved scene's rig does as JSON, then loads the recording a second time.

    blender <file.blend> --python inspect_rig.py -- <report> <rig name> <recording> <second .blend>

For each of a few frames: the pose of every bone (read straight from Blender), how far each
damped-tracked bone points away from its target empty, how far each copy-located head lies from
its empty. For every frame: the bones whose posed matrix does not keep its volume. Then whether
a bare `export_anim.bvh` call writes the rig. The second load goes into the same file and saves
to <second .blend>.
"""

import json
import math
import sys
import tempfile
from pathlib import Path

import bpy
import numpy as np

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS_FOLDER.parent), str(_TESTS_FOLDER)]

from quiltra_blender_addon.core_functions.main_controller.main_controller import (  # noqa: E402
    MainController)
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (  # noqa
    load_default_parameters_config)

FRAMES = (0, 20, 39)

report_path, rig_name, recording_path, second_blend_path = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
rig = bpy.data.objects[rig_name]
report = {"type": rig.type, "data": rig.data.name, "parent": rig.parent.name,
          "pose_bones": [bone.name for bone in rig.pose.bones],
          "lengths": {bone.name: bone.length for bone in rig.data.bones},
          "constraints": {bone.name: [c.type for c in bone.constraints]
                          for bone in rig.pose.bones},
          "keyed_frames": sorted({point.co[0] for curve in rig.animation_data.action.fcurves
                                  for point in curve.keyframe_points}),
          "frames": {}}
for frame in FRAMES:
    scene.frame_set(frame)
    pose, track_degrees, location_m = {}, {}, {}
    for bone in rig.pose.bones:
        matrix = bone.matrix
        pose[bone.name] = {"head": list(bone.head), "tail": list(bone.tail),
                           "quaternion": list(matrix.to_quaternion()),
                           "euler": list(matrix.to_euler("XYZ")),
                           "matrix": [list(row) for row in matrix]}
        head = rig.matrix_world @ bone.head
        tail = rig.matrix_world @ bone.tail
        for constraint in bone.constraints:
            target = constraint.target.matrix_world.translation
            if constraint.type == "DAMPED_TRACK":
                track_degrees[bone.name] = math.degrees((tail - head).angle(target - head))
            elif constraint.type == "COPY_LOCATION":
                location_m[bone.name] = (head - target).length
    report["frames"][frame] = {"pose": pose, "track_degrees": track_degrees,
                               "location_m": location_m}

bones = rig.pose.bones
matrices = np.empty(16 * len(bones), dtype=np.float32)
report["collapsed"] = {}
for frame in range(scene.frame_start, scene.frame_end + 1):
    scene.frame_set(frame)
    bones.foreach_get("matrix", matrices)
    determinants = np.linalg.det(matrices.reshape(-1, 4, 4)[:, :3, :3])
    report["collapsed"][frame] = [bones[int(i)].name
                                  for i in np.flatnonzero(np.abs(determinants - 1.0) > 1e-3)]
report["influence_keys"] = {
    curve.data_path: [point.co[1] for point in curve.keyframe_points]
    for curve in rig.animation_data.action.fcurves if curve.data_path.endswith(".influence")}

bpy.context.view_layer.objects.active = rig
with tempfile.TemporaryDirectory() as folder:
    try:
        bpy.ops.export_anim.bvh(filepath=str(Path(folder) / "rig.bvh"),
                                frame_start=scene.frame_start, frame_end=scene.frame_end,
                                root_transform_only=False, global_scale=1.0)
        report["bare_bvh"] = (Path(folder) / "rig.bvh").stat().st_size > 0
    except RuntimeError as error:
        report["bare_bvh"] = str(error)

MainController(recording_path, second_blend_path, load_default_parameters_config()).load_data()
second = next(obj for obj in bpy.data.objects if obj.type == "ARMATURE" and obj != rig)
report["second"] = {"name": second.name, "parent": second.parent.name,
                    "targets": sorted({c.target.name for bone in second.pose.bones
                                       for c in bone.constraints if c.target is not None})}
Path(report_path).write_text(json.dumps(report))
