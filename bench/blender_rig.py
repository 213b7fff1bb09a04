"""Benchmark of the Blender add-on's rig stage and bone data table (not a test).

    blender --background --factory-startup --python bench/blender_rig.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's
stages up to the marker empties, then times stage 9 (build the rig, constrain it, bake it) and
stage 10 (the bone data table over every frame). Beside them, on the same scene with the same
rig, a bare loop of scene.frame_set over the same frames. Prints the times and their ratio; the
ratio is the figure to watch.
"""

import sys
from pathlib import Path

import bpy

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests"),
                str(_REPOSITORY / "bench")]

from blender_bench_support import bare_frame_loop, loaded_take, timed  # noqa: E402

STAGES_BEFORE_THE_RIG = ("load_quiltra_data", "calculate_virtual_trajectories",
                         "enforce_rigid_bones", "fix_hand_data", "create_empties")


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    with loaded_take(frames, STAGES_BEFORE_THE_RIG) as controller:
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
