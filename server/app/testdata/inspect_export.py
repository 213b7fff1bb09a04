"""Reports what Blender loads of an export: the saved scene, then each model file on its own.

blender --background --factory-startup --python inspect_export.py -- <scene.blend> <report.json>
    <model file>...

Report: "scene" (the objects by type, the keyed empties and the scene's frame range) and per model
file (by its name) the armatures Blender's importer makes with their bone counts and the frame
range of their actions.
"""

import json
import sys
from pathlib import Path

import bpy

arguments = sys.argv[sys.argv.index("--") + 1:]
blend_path, report_path, model_paths = arguments[0], arguments[1], arguments[2:]


def armatures():
    found = {}
    for obj in bpy.data.objects:
        if obj.type != "ARMATURE":
            continue
        action = obj.animation_data.action if obj.animation_data else None
        found[obj.name] = {"bones": len(obj.data.bones),
                           "frames": list(action.frame_range) if action else None}
    return found


bpy.ops.wm.open_mainfile(filepath=blend_path)
scene = bpy.context.scene
types = {}
for obj in bpy.data.objects:
    types[obj.type] = types.get(obj.type, 0) + 1
keyed = sorted(obj.name for obj in bpy.data.objects
               if obj.type == "EMPTY" and obj.animation_data and obj.animation_data.action)
report = {"scene": {"objects": types, "keyed_empties": keyed, "armatures": armatures(),
                    "frame_range": [scene.frame_start, scene.frame_end]}}

for path in map(Path, model_paths):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if path.suffix == ".fbx":
        bpy.ops.import_scene.fbx(filepath=str(path))
    else:
        # Debian's Blender 3.4 importer opens the file in mode "rU", which Python 3.11 refuses.
        from io_anim_bvh import import_bvh
        import_bvh.open = lambda file, mode="r", *args, **kwargs: open(
            file, mode.replace("U", ""), *args, **kwargs)
        # The exporter writes Blender's own axes.
        bpy.ops.import_anim.bvh(filepath=str(path), axis_forward="Y", axis_up="Z")
    report[path.name] = {"armatures": armatures()}

Path(report_path).write_text(json.dumps(report))
