"""Benchmark of the Blender add-on's marker clean-up and joint angles (not a test).

    /usr/bin/python3 bench/blender_marker_cleanup.py [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps) without a ground-plane flag,
loads it, and times the controller's stages 3 to 6 as the operations they call: ground alignment,
rigid bones, hands to wrists, joint angles (with their stage snapshots and the two angle files).
Beside them, in the same run, a bare numpy pass computes all 62 bone lengths and the 23 unsigned
angles (each angle's first reference vector against its unprojected rotation vector) over every
frame. Prints the times and their ratio; the ratio is the figure to watch.
"""

import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests")]

from fixtures.synthetic_recording import write_synthetic_recording  # noqa: E402
from quiltra_blender_addon.core_functions.calculate_joint_angles.calculate_joint_angles import (  # noqa: E402,E501
    calculate_joint_angles, joint_angle_markers)
from quiltra_blender_addon.core_functions.marker_cleanup.fix_hand_data import (  # noqa: E402
    fix_hand_data)
from quiltra_blender_addon.core_functions.marker_cleanup.ground_alignment import (  # noqa: E402
    put_skeleton_on_ground)
from quiltra_blender_addon.core_functions.marker_cleanup.rigid_bones import (  # noqa: E402
    enforce_rigid_bodies)
from quiltra_blender_addon.data_handler.handler_singleton import (  # noqa: E402
    load_quiltra_data)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (  # noqa: E402
    joint_angles_definitions)
from quiltra_blender_addon.data_models.skeleton.bone_definitions import (  # noqa: E402
    get_bone_definitions)

BARE_PASS_REPEATS = 5


def bare_numpy_pass(names, positions):
    """62 bone lengths and 23 unsigned angles per frame, straight from index arrays."""
    column = {name: index for index, name in enumerate(names)}
    bones = get_bone_definitions().values()
    heads = [column[bone.head] for bone in bones]
    tails = [column[bone.tail] for bone in bones]
    lengths = np.linalg.norm(positions[:, tails] - positions[:, heads], axis=-1)

    reference_origin, reference_end, rotation_origin, rotation_end = [], [], [], []
    for definition in joint_angles_definitions.values():
        reference = definition.reference_vector
        origin_key = next(key for key in reference if key.endswith("_origin"))
        reference_origin.append(column[reference[origin_key]])
        reference_end.append(column[reference[origin_key[:-len("origin")] + "end"]])
        rotation = definition.rotation_vector
        rotation_origin.append(column[rotation.origin])
        end = rotation.end if isinstance(rotation.end, str) else rotation.end.end
        rotation_end.append(column[end])
    r = positions[:, reference_end] - positions[:, reference_origin]
    v = positions[:, rotation_end] - positions[:, rotation_origin]
    cosine = np.sum(r * v, axis=-1) / (np.linalg.norm(r, axis=-1) * np.linalg.norm(v, axis=-1))
    angles = np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0)))
    return lengths, angles


def timed(function, *args):
    start = time.perf_counter_ns()
    with contextlib.redirect_stdout(io.StringIO()):
        result = function(*args)
    return result, (time.perf_counter_ns() - start) / 1e9


def main(argv):
    frames = int(argv[1]) if len(argv) > 1 else 1800
    with tempfile.TemporaryDirectory(prefix="quiltra_bench_") as folder:
        recording = write_synthetic_recording(Path(folder), name="bench", frames=frames,
                                              framerate=30.0, calibration="not_applied")
        with contextlib.redirect_stdout(io.StringIO()):
            handler = load_quiltra_data(recording.path)
            handler.calculate_virtual_trajectories()

        names, positions = joint_angle_markers(handler)
        (lengths, angles), bare = min((timed(bare_numpy_pass, names, positions)
                                       for _ in range(BARE_PASS_REPEATS)), key=lambda r: r[1])
        assert lengths.shape == (frames, 62) and angles.shape == (frames, 23)

        def joint_angles_stage(handler):
            names, positions = joint_angle_markers(handler)
            calculate_joint_angles(recording.path / "output_data" / "joint_angles.csv", names,
                                   positions, joint_angles_definitions)
            handler.mark_processing_stage("calculate_joint_angles")

        stage_seconds = {}
        for stage, operation in (("put_data_in_inertial_reference_frame", put_skeleton_on_ground),
                                 ("enforce_rigid_bones", enforce_rigid_bodies),
                                 ("fix_hand_data", fix_hand_data),
                                 ("calculate_joint_angles", joint_angles_stage)):
            _, stage_seconds[stage] = timed(operation, handler)

    total = sum(stage_seconds.values())
    print(f"frames: {frames}")
    for stage, seconds in stage_seconds.items():
        print(f"{stage}: {seconds:.3f} s")
    print(f"stages 3-6: {total:.3f} s")
    print(f"bare numpy pass (62 bone lengths, 23 unsigned angles): {bare:.4f} s")
    print(f"ratio (stages 3-6 / bare numpy pass): {total / bare:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
