"""Benchmark of the base-of-support keying (not a test).

    blender --background --factory-startup --python bench/blender_base_of_support.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's
stages up to the marker empties, adds the centre-of-mass projection, then times adding a base
of support with the default settings (its node tree and a key on every frame). Beside it, on the
same scene, a bare loop of scene.frame_set over the same frames. Prints the times and their
ratio; the ratio is the figure to watch.
"""

import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

import bpy

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests")]

from fixtures.synthetic_recording import write_synthetic_recording  # noqa: E402
from quiltra_blender_addon.core_functions.com_bos.base_of_support import (  # noqa: E402
    add_base_of_support)
from quiltra_blender_addon.core_functions.com_bos.com_vertical_projection import (  # noqa: E402
    add_com_vertical_projection)
from quiltra_blender_addon.core_functions.main_controller.main_controller import (  # noqa: E402
    MainController)
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (  # noqa
    load_default_parameters_config)

STAGES_BEFORE = ("load_quiltra_data", "calculate_virtual_trajectories", "enforce_rigid_bones",
                 "fix_hand_data", "create_empties", "setup_scene")


def timed(function, *args):
    start = time.perf_counter_ns()
    with contextlib.redirect_stdout(io.StringIO()):
        result = function(*args)
    return result, (time.perf_counter_ns() - start) / 1e9


def bare_frame_loop(scene, frames):
    for frame in frames:
        scene.frame_set(frame)


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    bpy.ops.wm.read_factory_settings(use_empty=True)
    with tempfile.TemporaryDirectory(prefix="quiltra_bench_") as folder:
        recording = write_synthetic_recording(Path(folder), name="bench", frames=frames,
                                              framerate=30.0, calibration="applied")
        controller, _ = timed(MainController, recording.path, Path(folder) / "bench.blend",
                              load_default_parameters_config())
        for stage in STAGES_BEFORE:
            timed(getattr(controller, stage))
    scene = bpy.context.scene
    data_parent = next(obj for obj in bpy.data.objects if obj.name.endswith("_origin"))
    projection, _ = timed(add_com_vertical_projection, data_parent, (1.0, 1.0, 0.0, 1.0),
                          (0.0, 0.125, 1.0, 1.0), (1.0, 0.0, 0.0, 1.0))
    _, keying_seconds = timed(add_base_of_support, data_parent, 0.1, 7.0,
                              (1.0, 1.0, 1.0, 0.5), projection)
    keyed_frames = range(scene.frame_start, scene.frame_end + 1)
    _, bare_seconds = timed(bare_frame_loop, scene, keyed_frames)

    print(f"frames: {len(keyed_frames)}")
    print(f"add_base_of_support: {keying_seconds:.3f} s")
    print(f"bare scene.frame_set loop: {bare_seconds:.3f} s")
    print(f"ratio (base of support / bare frame_set loop): {keying_seconds / bare_seconds:.2f}")
    return 0


main(sys.argv)
