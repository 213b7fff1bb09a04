"""Benchmark: both motion clean-ups on a 1-minute take against the bare marker curve table.

    blender --background --factory-startup --python bench/blender_motion_cleanup.py

Builds a synthetic 30 fps take of 1800 frames as keyframed marker empties, then times, in the
same run, reading and writing back the marker curve table alone and foot locking followed by the
hand-marker range-of-motion limit (each reads and writes the table itself). Prints both times
and their ratio.
"""

import contextlib
import io
import sys
import tempfile
from pathlib import Path

import bpy

ADDON_FOLDER = Path(__file__).resolve().parents[1] / "blender_addon"
sys.path[:0] = [str(ADDON_FOLDER), str(ADDON_FOLDER / "tests"),
                str(ADDON_FOLDER.parent / "bench")]

from blender_bench_support import best_of  # noqa: E402
from fixtures.synthetic_recording import write_synthetic_recording  # noqa: E402
from quiltra_blender_addon.core_functions.empties.create_empties import (  # noqa: E402
    create_quiltra_empties)
from quiltra_blender_addon.core_functions.motion_cleanup.marker_curve_table import (  # noqa: E402
    MarkerCurveTable)
from quiltra_blender_addon.core_functions.motion_cleanup.motion_cleanup import (  # noqa: E402
    limit_markers_range_of_motion, run_foot_group_movement)
from quiltra_blender_addon.core_functions.setup_scene.parent_empties import (  # noqa: E402
    create_parent_empty)
from quiltra_blender_addon.data_handler.handler_singleton import load_quiltra_data  # noqa: E402

FRAMES = 1800  # one minute at 30 fps
REPEATS = 3


def main():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
        recording = write_synthetic_recording(Path(folder), name="minute", frames=FRAMES)
        handler = load_quiltra_data(recording.path)
        handler.calculate_virtual_trajectories()
        bpy.context.scene.frame_start, bpy.context.scene.frame_end = 0, FRAMES - 1
        origin = create_parent_empty("minute_origin", "ARROWS", 1.0)
        empties_parent = create_parent_empty("empties_parent", "PLAIN_AXES", 0.3, origin)
        create_quiltra_empties(handler, empties_parent, origin)

    def bare():
        MarkerCurveTable.from_data_parent(origin).write_back()

    def clean_ups():
        run_foot_group_movement(origin, 0, FRAMES - 1)
        limit_markers_range_of_motion(origin, 0, FRAMES - 1)

    bare_seconds = best_of(bare, REPEATS)
    clean_up_seconds = best_of(clean_ups, REPEATS)
    markers = len(MarkerCurveTable.from_data_parent(origin).markers)
    print(f"marker curve table read + write back ({markers} markers x {FRAMES} frames): "
          f"{bare_seconds * 1000:.1f} ms")
    print(f"foot locking + range-of-motion limit: {clean_up_seconds * 1000:.1f} ms")
    print(f"ratio clean-ups / bare table: {clean_up_seconds / bare_seconds:.2f}")


main()
