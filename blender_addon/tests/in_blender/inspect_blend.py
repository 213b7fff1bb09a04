"""Writes what a saved scene holds as JSON: blender <file.blend> --python inspect_blend.py -- <out>.

Scene range and rate, and per object its type, parent, display, visibility and location keys.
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
    curves = get_fcurves_from_object_action(obj)
    if curves:
        ordered = sorted(curves, key=lambda curve: curve.array_index)
        entry["action"] = obj.animation_data.action.name
        entry["frames"] = [point.co[0] for point in ordered[0].keyframe_points]
        entry["values"] = [[point.co[1] for point in curve.keyframe_points] for curve in ordered]
    objects[obj.name] = entry
report = {"file": bpy.data.filepath, "frame_start": scene.frame_start,
          "frame_end": scene.frame_end, "fps": scene.render.fps,
          "fps_base": scene.render.fps_base, "objects": objects}
Path(report_path).write_text(json.dumps(report))
