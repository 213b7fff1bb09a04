"""Benchmark of the Blender add-on's rig stage and bone data table (not a test).

    blender --background --factory-startup --python bench/blender_rig.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's
stages up to the marker empties, then times stage 9 (build the rig, constrain it, bake it) and
stage 10 (the bone data table over every frame). Beside them, on the same scene with the same
rig, a bare loop of scene.frame_set over the same frames. Prints the times and their ratio; the
ratio is the figure to watch.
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
from quiltra_blender_addon.core_functions.main_controller.main_controller import (  # noqa: E402
    MainController)
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (  # noqa
    load_default_parameters_config)

STAGES_BEFORE_THE_RIG = ("load_quiltra_data", "calculate_virtual_trajectories",
                         "enforce_rigid_bones", "fix_hand_data", "create_empties")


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
        for stage in STAGES_BEFORE_THE_RIG:
            timed(getattr(controller, stage))
        _, rig_seconds = timed(controller.add_rig)
        _, table_seconds = timed(controller.save_bone_and_joint_data_from_rig)
        scene = bpy.context.scene
        _, bare_seconds = timed(bare_frame_loop, scene, range(frames))

    total = rig_seconds + table_seconds
    print(f"frames: {frames}, rig bones: {len(controller.rig.pose.bones)}")
    print(f"add_rig: {rig_seconds:.3f} s")
    print(f"save_bone_and_joint_data_from_rig: {table_seconds:.3f} s")
    print(f"stages 9-10: {total:.3f} s")
    print(f"bare scene.frame_set loop: {bare_seconds:.3f} s")
    print(f"ratio (stages 9-10 / bare frame_set loop): {total / bare_seconds:.2f}")
    return 0


main(sys.argv)
