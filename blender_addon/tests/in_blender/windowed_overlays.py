"""Run in a windowed Blender (under xvfb-run) on a loaded recording's .blend:

    blender --factory-startup <file.blend> --python windowed_overlays.py -- <recording> <out dir>

Enables the add-on, takes screenshots of the 3-D viewport before the gauge and the plot are
added, with both, and after they are cleared (<out dir>/<name>.npy, RGBA rows from the bottom),
records the texts the charts draw at a frame past the data, writes <out dir>/report.json and
quits. Steps run on a timer, once the window is up.
"""

import json
import sys
import traceback
from pathlib import Path

import bpy
import numpy as np

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS_FOLDER.parent), str(_TESTS_FOLDER)]

from in_blender.addon_install import install_and_enable  # noqa: E402

recording_path, out_folder = sys.argv[sys.argv.index("--") + 1:]
out_folder = Path(out_folder)
report = {"steps": []}


def viewport():
    window = bpy.context.window_manager.windows[0]
    area = max((a for a in window.screen.areas if a.type == "VIEW_3D"),
               key=lambda a: a.width * a.height)
    region = next(r for r in area.regions if r.type == "WINDOW")
    return window, area, region


def in_viewport(call):
    window, area, region = viewport()
    with bpy.context.temp_override(window=window, area=area, region=region):
        return call()


def screenshot(name):
    path = out_folder / f"{name}.png"
    in_viewport(lambda: bpy.ops.screen.screenshot_area(filepath=str(path)))
    image = bpy.data.images.load(str(path))
    pixels = np.empty(image.size[0] * image.size[1] * 4, dtype=np.float32)
    image.pixels.foreach_get(pixels)
    np.save(out_folder / f"{name}.npy",
            np.round(pixels * 255).astype(np.uint8).reshape(image.size[1], image.size[0], 4))
    bpy.data.images.remove(image)


def redraw():
    in_viewport(lambda: bpy.ops.wm.redraw_timer(type="DRAW_WIN_SWAP", iterations=1))


def set_up():
    addon = install_and_enable()
    scene = bpy.context.scene
    scene.quiltra_properties.recording_path = recording_path
    scene.frame_set(20)
    window, area, region = viewport()
    # Material preview compiles its shaders in the background and keeps redrawing the scene
    # differently until done; solid shading draws the same pixels every time.
    area.spaces.active.shading.type = "SOLID"
    # Anti-aliasing accumulates samples over successive redraws: off, every redraw is the same.
    bpy.context.preferences.system.viewport_aa = "OFF"
    report["region"] = [region.x - area.x, region.y - area.y, region.width, region.height]
    report["addon"] = addon.__file__


def add_charts():
    assert in_viewport(bpy.ops.quiltra._add_rom_gauge) == {"FINISHED"}
    assert in_viewport(bpy.ops.quiltra._add_time_series_plot) == {"FINISHED"}
    report["boxes"] = [[*o.position, *o.size] for o in bpy.context.scene.quiltra_overlay_manager
                       .overlays]


def past_the_data():
    from quiltra_blender_addon.core_functions.data_overlays import overlay_drawing

    manager = bpy.context.scene.quiltra_overlay_manager
    drawn = []
    original = overlay_drawing.draw_text
    overlay_drawing.draw_text = lambda text, *args, **kwargs: (
        drawn.append(text), original(text, *args, **kwargs))
    try:
        bpy.context.scene.frame_current = 40  # the take's rows are frames 0 .. 39
        redraw()
    finally:
        overlay_drawing.draw_text = original
    report["drawn_past_the_data"] = drawn
    report["gauge_angle_past_the_data"] = manager.overlays[0].get_current_angle()
    bpy.context.scene.frame_set(20)


def clear():
    assert in_viewport(bpy.ops.quiltra._clear_all_data_overlays) == {"FINISHED"}


STEPS = [set_up, redraw, redraw, lambda: screenshot("before"), add_charts, redraw, lambda: screenshot("with"),
         past_the_data, redraw, clear, redraw, lambda: screenshot("after")]


def run_next_step():
    try:
        step = STEPS.pop(0)
        step()
        report["steps"].append(getattr(step, "__name__", "step"))
        if STEPS:
            return 0.3
    except Exception:
        report["error"] = traceback.format_exc()
    (out_folder / "report.json").write_text(json.dumps(report))
    bpy.ops.wm.quit_blender()
    return None


bpy.app.timers.register(run_next_step, first_interval=1.0)
