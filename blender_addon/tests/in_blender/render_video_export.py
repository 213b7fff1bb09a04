"""Exports videos of a saved scene through the "Export Video" command's steps and reports the
scene after each export as JSON:

    blender <file.blend> --python render_video_export.py -- <out.json> <recording folder>

Before exporting, the user adds a camera and a light and hides two objects from rendering. Then
two exports of the custom profile (160 x 90, Front and Top, the logo), and one with every view
and the logo off.
"""

import json
import shutil
import sys
import types
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER.parent))

from quiltra_blender_addon.core_functions.export_video.export_video_command import (  # noqa
    run_export_video)

report_path, recording_folder = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene


def custom_settings(front: bool, top: bool, logo: bool):
    values = {"custom_profile_width": 160, "custom_profile_height": 90,
              "custom_overlays_add_quiltra_logo": logo,
              "custom_overlays_quiltra_logo_scale_x": 0.2,
              "custom_overlays_quiltra_logo_scale_y": 0.2,
              "custom_overlays_quiltra_logo_position_x": 0.45,
              "custom_overlays_quiltra_logo_position_y": 0.4}
    for view, used, x in (("front", front, -0.25), ("left", False, 0.0),
                          ("right", False, 0.0), ("top", top, 0.25)):
        values.update({f"custom_use_{view}_camera": used, f"custom_{view}_camera_width": 160,
                       f"custom_{view}_camera_height": 90, f"custom_{view}_camera_position_x": x,
                       f"custom_{view}_camera_position_y": 0.0})
    return types.SimpleNamespace(**values)


def export(settings):
    run_export_video(bpy.context.scene, recording_folder, "custom", settings)


def state():
    capture_cameras = {obj.name: [background.clip.name if background.clip else None
                                  for background in obj.data.background_images]
                       for obj in bpy.data.objects if obj.name.startswith("Capture_")}
    return {
        "scenes": sorted(each.name for each in bpy.data.scenes),
        "window_scene": bpy.context.window.scene.name,
        "cameras": sorted(obj.name for obj in bpy.data.objects if obj.type == "CAMERA"),
        "lights": sorted(obj.name for obj in bpy.data.objects if obj.type == "LIGHT"),
        "collections": sorted(collection.name for collection in bpy.data.collections),
        "capture_backgrounds": capture_cameras,
        "clips": sorted(clip.name for clip in bpy.data.movieclips),
        "hide_render": {obj.name: obj.hide_render for obj in bpy.data.objects},
        "fps": [scene.render.fps, scene.render.fps_base],
        "frames": [scene.frame_start, scene.frame_end],
        "resolution": [scene.render.resolution_x, scene.render.resolution_y],
    }


user_camera = bpy.data.objects.new("Camera", bpy.data.cameras.new("Camera"))
user_light = bpy.data.objects.new("Light", bpy.data.lights.new("Light", "POINT"))
for obj in (user_camera, user_light):
    scene.collection.objects.link(obj)
for name in ("ground_plane", "center_of_mass_mesh"):
    bpy.data.objects[name].hide_render = True

report = {"before": state()}
export(custom_settings(front=True, top=True, logo=True))
report["first"] = state()
export(custom_settings(front=True, top=True, logo=True))
report["second"] = state()
# The next export writes the same final video: keep this one beside the recording.
shutil.copy(Path(recording_folder) / "video_export" / f"{Path(recording_folder).name}.mp4",
            Path(recording_folder).parent / "final_with_views.mp4")
export(custom_settings(front=False, top=False, logo=False))
report["no_views"] = state()
Path(report_path).write_text(json.dumps(report, indent=1))
