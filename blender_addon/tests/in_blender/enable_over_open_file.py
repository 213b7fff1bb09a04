"""Run by a windowed Blender given a scene saved by the server's background export: enables the
add-on over the open scene and, once Blender's event loop has run, reports the scene's listing
as JSON and quits:

    blender <scene.blend> --python enable_over_open_file.py -- <out.json>
"""

import json
import sys
from pathlib import Path

import bpy

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER))

from in_blender.addon_install import install_and_enable  # noqa: E402

report_path = Path(sys.argv[sys.argv.index("--") + 1])


def report():
    properties = bpy.context.scene.quiltra_properties
    report_path.write_text(json.dumps({
        "loaded": [item.name for item in properties.data_parent_collection],
        "scope": properties.scope_data_parent, "recording_path": properties.recording_path}))
    bpy.ops.wm.quit_blender()


install_and_enable()
bpy.app.timers.register(report, first_interval=1.0)
