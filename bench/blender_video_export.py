"""Benchmark of the add-on's video export (not a test).

    xvfb-run -a blender --background --factory-startup --python bench/blender_video_export.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps) and builds its scene with the
add-on's controller, then times the video export of a custom profile at 160 x 90 with the Front
view only (fitting the camera over every frame, rendering the view, compositing the final video).
Beside it, in the same run, a bare render.render(animation=True) of the same view at the same
size with the same render settings. Prints both times and their ratio; the ratio is the figure to
watch.
"""

import sys
import types
from pathlib import Path

import bpy

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests"),
                str(_REPOSITORY / "bench")]

from blender_bench_support import loaded_take, timed  # noqa: E402
from quiltra_blender_addon.core_functions.export_video.export_video_command import (  # noqa
    run_export_video)
from quiltra_blender_addon.core_functions.main_controller.main_controller import (  # noqa: E402
    STAGE_KEYS)

WIDTH, HEIGHT = 160, 90


def front_only():
    values = {"custom_profile_width": WIDTH, "custom_profile_height": HEIGHT,
              "custom_overlays_add_quiltra_logo": False, "custom_use_front_camera": True,
              "custom_front_camera_width": WIDTH, "custom_front_camera_height": HEIGHT,
              "custom_front_camera_position_x": 0.0, "custom_front_camera_position_y": 0.0}
    values.update({f"custom_use_{view}_camera": False for view in ("left", "right", "top")})
    return types.SimpleNamespace(**values)


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    # Every stage but the model export builds the scene the video shows.
    stages = [stage for stage in STAGE_KEYS if stage != "export_3d_model"]
    with loaded_take(frames, stages) as controller:
        scene = bpy.context.scene
        _, export_seconds = timed(run_export_video, scene, controller.recording_path, "custom",
                                  front_only())
        render_scene = bpy.data.scenes["Render_Camera_Front"]
        render_scene.render.filepath = str(Path(controller.recording_path) / "bare_Front.mp4")
        _, bare_seconds = timed(lambda: bpy.ops.render.render(animation=True,
                                                              scene=render_scene.name))

    print(f"frames: {frames}, size: {WIDTH} x {HEIGHT}, view: Front")
    print(f"video export: {export_seconds:.3f} s")
    print(f"bare render.render(animation=True): {bare_seconds:.3f} s")
    print(f"ratio (video export / bare render): {export_seconds / bare_seconds:.2f}")
    return 0


main(sys.argv)
