"""Writes what a saved scene holds as JSON: blender <file.blend> --python inspect_blend.py -- <out>.

Scene range, rate and resolution, and per object its type, parent, display, visibility and
location keys; cameras with their lens and backgrounds, meshes with their image textures.
"""

import json
import sys
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER.parent))

from quiltra_blender_addon.core_functions.empties.fcurves import (  # noqa: E402
    get_fcurves_from_object_action)

report_path = sys.argv[sys.argv.index("--") + 1]
scene = bpy.context.scene
objects = {}
for obj in bpy.data.objects:
    entry = {"type": obj.type, "parent": obj.parent.name if obj.parent else None,
             "hidden": obj.hide_get(), "location": list(obj.location)}
    if obj.type == "EMPTY":
        entry["display"] = obj.empty_display_type
        entry["size"] = obj.empty_display_size
    if obj.type in ("CAMERA", "MESH"):
        entry["rotation_euler"] = list(obj.rotation_euler)
        entry["scale"] = list(obj.scale)
        entry["matrix_world"] = [list(row) for row in obj.matrix_world]
    if obj.type == "CAMERA":
        entry["lens"] = obj.data.lens
        entry["sensor_width"] = obj.data.sensor_width
        entry["show_background_images"] = obj.data.show_background_images
        entry["backgrounds"] = [{"source": image.source, "alpha": image.alpha,
                                 "clip": image.clip.filepath if image.clip else None,
                                 "clip_frame_offset": image.clip.frame_offset if image.clip
                                 else None} for image in obj.data.background_images]
    if obj.type == "MESH":
        entry["images"] = sorted(
            (node.image.filepath, node.image_user.frame_offset)
            for slot in obj.material_slots if slot.material and slot.material.use_nodes
            for node in slot.material.node_tree.nodes
            if node.type == "TEX_IMAGE" and node.image is not None)
    curves = get_fcurves_from_object_action(obj)
    if curves:
        ordered = sorted(curves, key=lambda curve: curve.array_index)
        entry["action"] = obj.animation_data.action.name
        entry["frames"] = [point.co[0] for point in ordered[0].keyframe_points]
        entry["values"] = [[point.co[1] for point in curve.keyframe_points] for curve in ordered]
    objects[obj.name] = entry
report = {"file": bpy.data.filepath, "frame_start": scene.frame_start,
          "frame_end": scene.frame_end, "fps": scene.render.fps,
          "fps_base": scene.render.fps_base,
          "resolution": [scene.render.resolution_x, scene.render.resolution_y],
          "objects": objects}
Path(report_path).write_text(json.dumps(report))
