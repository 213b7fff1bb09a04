"""What the add-on's Blender benchmarks share: a synthetic take loaded by the controller, quiet
timing, and the bare frame loop they are measured against."""

import contextlib
import io
import tempfile
import time
from pathlib import Path

import bpy
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.core_functions.main_controller.main_controller import MainController
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
    load_default_parameters_config)


def timed(function, *args):
    """(result, seconds) of function(*args), its printed lines swallowed."""
    start = time.perf_counter_ns()
    with contextlib.redirect_stdout(io.StringIO()):
        result = function(*args)
    return result, (time.perf_counter_ns() - start) / 1e9


def best_of(function, repeats):
    """The shortest of `repeats` timed runs of function(), in seconds."""
    return min(timed(function)[1] for _ in range(repeats))


def bare_frame_loop(scene, frames):
    for frame in frames:
        scene.frame_set(frame)


@contextlib.contextmanager
def loaded_take(frames: int, stages):
    """An empty factory scene holding a synthetic take of `frames` frames at 30 fps, run through
    the controller's `stages`; yields the controller while the take's folder exists."""
    bpy.ops.wm.read_factory_settings(use_empty=True)
    with tempfile.TemporaryDirectory(prefix="quiltra_bench_") as folder:
        recording = write_synthetic_recording(Path(folder), name="bench", frames=frames,
                                              framerate=30.0, calibration="applied")
        controller, _ = timed(MainController, recording.path, Path(folder) / "bench.blend",
                              load_default_parameters_config())
        for stage in stages:
            timed(getattr(controller, stage))
        yield controller
