"""Benchmark of the base-of-support keying (not a test).

    blender --background --factory-startup --python bench/blender_base_of_support.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's
stages up to the marker empties, adds the centre-of-mass projection, then times adding a base
of support with the default settings (its node tree and a key on every frame). Beside it, on the
same scene, a bare loop of scene.frame_set over the same frames. Prints the times and their
ratio; the ratio is the figure to watch.
"""

import sys
from pathlib import Path

import bpy

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests"),
                str(_REPOSITORY / "bench")]

from blender_bench_support import bare_frame_loop, loaded_take, timed  # noqa: E402
from quiltra_blender_addon.core_functions.com_bos.base_of_support import (  # noqa: E402
    add_base_of_support)
from quiltra_blender_addon.core_functions.com_bos.com_vertical_projection import (  # noqa: E402
    add_com_vertical_projection)

STAGES_BEFORE = ("load_quiltra_data", "calculate_virtual_trajectories", "enforce_rigid_bones",
                 "fix_hand_data", "create_empties", "setup_scene")


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    with loaded_take(frames, STAGES_BEFORE):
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
