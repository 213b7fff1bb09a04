"""Exports videos of a saved scene through the add-on's "Export Video" command (the add-on
enabled from a user scripts folder) and reports the scene after each export as JSON:

    blender <file.blend> --python render_video_export.py -- <out.json> <recording folder>

Before exporting, the user adds a camera and a light and hides two objects from rendering; a
first run without a recording path fails and changes nothing. Then two exports of the custom
profile (160 x 90, Front and Top, the logo), and one with every view and the logo off.
"""

import json
import shutil
import sys
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER))

from in_blender.addon_install import install_and_enable  # noqa: E402

report_path, recording_folder = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene


def export(front: bool, top: bool, logo: bool) -> list:
    """The command on the custom profile; the other settings keep their defaults."""
    settings = scene.quiltra_ui_properties.export_video_properties
    settings.export_profile = "custom"
    settings.custom_profile_width, settings.custom_profile_height = 160, 90
    settings.custom_overlays_add_quiltra_logo = logo
    for view, used, x in (("front", front, -0.25), ("top", top, 0.25)):
        setattr(settings, f"custom_use_{view}_camera", used)
        setattr(settings, f"custom_{view}_camera_width", 160)
        setattr(settings, f"custom_{view}_camera_height", 90)
        setattr(settings, f"custom_{view}_camera_position_x", x)
    return sorted(bpy.ops.quiltra._export_video())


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

install_and_enable()
scene.quiltra_properties.recording_path = ""
report = {"before": state()}
try:
    report["without_path"] = export(front=True, top=True, logo=True)
except RuntimeError as error:
    report["without_path"] = str(error)
report["after_failure"] = state()
scene.quiltra_properties.recording_path = recording_folder
report["results"] = [export(front=True, top=True, logo=True)]
report["first"] = state()
report["results"].append(export(front=True, top=True, logo=True))
report["second"] = state()
# The next export writes the same final video: keep this one beside the recording.
shutil.copy(Path(recording_folder) / "video_export" / f"{Path(recording_folder).name}.mp4",
            Path(recording_folder).parent / "final_with_views.mp4")
report["results"].append(export(front=False, top=False, logo=False))
report["no_views"] = state()
Path(report_path).write_text(json.dumps(report, indent=1))
