"""Windowed Blender: draws every panel of the add-on's sidebar tab with every fold-out open,
before and after a load, and writes what was drawn to a JSON report.

    blender --factory-startup --python draw_panels.py -- <recording folder> <report.json>

Blender 3.4 has no Python call that picks a sidebar tab or opens a panel, so the script shows the
tab's root panel as a pop-up panel (`wm.call_panel`), which draws it with all of its sub-panels,
open, in the real window.
"""

import json
import sys
from collections import Counter
from pathlib import Path

import bpy

sys.path[:0] = [str(Path(__file__).resolve().parents[1])]
from in_blender.addon_install import install_and_enable  # noqa: E402

recording_path, report_path = sys.argv[sys.argv.index("--") + 1:][:2]
draws = Counter()
report = {"draws": {}}


def counting(cls):
    original = cls.draw

    def draw(self, context):
        draws[cls.__name__] += 1
        original(self, context)
    cls.draw = draw


def show_tab():
    window = bpy.context.window_manager.windows[0]
    area = next(area for area in window.screen.areas if area.type == "VIEW_3D")
    region = next(region for region in area.regions if region.type == "WINDOW")
    with bpy.context.temp_override(window=window, area=area, region=region):
        bpy.ops.wm.call_panel(name="VIEW3D_PT_quiltra_main_panel", keep_open=True)


def open_every_section(scene):
    ui = scene.quiltra_ui_properties
    groups = [ui] + [getattr(ui, name) for name in ui.bl_rna.properties.keys()
                     if name.endswith("_properties")]
    for group in groups:
        for name in group.bl_rna.properties.keys():
            if name.startswith("show_") and name.endswith("_options"):
                setattr(group, name, True)
    video = ui.export_video_properties
    for view in ("front", "left", "right", "top"):
        setattr(video, f"custom_use_{view}_camera", True)
    pair = ui.retarget_animation_properties.retarget_pairs.add()
    pair.source_bone = "spine"


def redraw():
    for window in bpy.context.window_manager.windows:
        for area in window.screen.areas:
            if area.type == "VIEW_3D":
                area.spaces.active.show_region_ui = True
            area.tag_redraw()


def setup():
    # Blender's session recovery file, written on quitting, goes beside the report.
    bpy.context.preferences.filepaths.temporary_directory = str(Path(report_path).parent)
    install_and_enable()
    from quiltra_blender_addon.blender_ui.panels.panels import BLENDER_PANELS
    report["panels"] = [cls.__name__ for cls in BLENDER_PANELS]
    for cls in BLENDER_PANELS:
        counting(cls)
    keymap = bpy.context.window_manager.keyconfigs.addon.keymaps["Object Mode"]
    report["key_bindings"] = {item.idname: [item.type, item.value, item.shift, item.alt,
                                            item.ctrl]
                              for item in keymap.keymap_items}
    open_every_section(bpy.context.scene)
    redraw()
    show_tab()
    bpy.app.timers.register(load, first_interval=1.0)


def load():
    report["draws"]["before_load"] = dict(draws)
    draws.clear()
    bpy.context.scene.quiltra_properties.recording_path = recording_path
    report["load"] = sorted(bpy.ops.quiltra._load_data())
    open_every_section(bpy.context.scene)
    redraw()
    show_tab()
    bpy.app.timers.register(finish, first_interval=1.0)


def finish():
    report["draws"]["after_load"] = dict(draws)
    report["scope"] = bpy.context.scene.quiltra_properties.scope_data_parent
    Path(report_path).write_text(json.dumps(report))
    bpy.ops.wm.quit_blender()


bpy.app.timers.register(setup, first_interval=0.5)
