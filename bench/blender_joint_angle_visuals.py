"""Benchmark of the Blender add-on's joint-angle visuals (not a test).

    blender --background --factory-startup --python bench/blender_joint_angle_visuals.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), builds its marker empties
through the controller's stages, then times adding "all" joint angles (23 arcs and 23 texts with
their keys, drivers and node trees). Beside it, in the same run: a bare read of every marker
curve and one `foreach_set` of as many keys as the visuals write (46 objects x 4 curves).
Prints the times and their ratio; the ratio is the figure to watch.
"""

import sys
from pathlib import Path

import bpy
import numpy as np

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests"),
                str(_REPOSITORY / "bench")]

from blender_bench_support import loaded_take, timed  # noqa: E402
from quiltra_blender_addon.core_functions.joint_angles.joint_angle_visuals import (  # noqa
    add_joint_angles)
from quiltra_blender_addon.core_functions.motion_cleanup.marker_curve_table import (  # noqa
    MarkerCurveTable)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (  # noqa
    JOINT_ANGLE_NAMES)

STAGES_BEFORE_THE_EMPTIES = ("load_quiltra_data", "calculate_virtual_trajectories",
                             "enforce_rigid_bones", "fix_hand_data", "create_empties")
CURVES_PER_OBJECT = 4


def bare_keys(data_parent, frames):
    """Reads every marker curve, then writes as many keys as the visuals into one curve."""
    table = MarkerCurveTable.from_data_parent(data_parent)
    keys = frames * len(JOINT_ANGLE_NAMES) * 2 * CURVES_PER_OBJECT
    holder = bpy.data.objects.new("bench_keys", None)
    bpy.context.collection.objects.link(holder)
    holder.animation_data_create()
    holder.animation_data.action = bpy.data.actions.new("bench_keys_Action")
    curve = holder.animation_data.action.fcurves.new("location", index=0)
    coordinates = np.zeros(2 * keys, dtype=np.float32)
    coordinates[0::2] = np.arange(keys)
    curve.keyframe_points.add(keys)
    curve.keyframe_points.foreach_set("co", coordinates)
    curve.update()
    return len(table.markers)


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    with loaded_take(frames, STAGES_BEFORE_THE_EMPTIES):
        data_parent = bpy.data.objects["bench_origin"]
        markers, bare_seconds = timed(bare_keys, data_parent, frames)
        _, angle_seconds = timed(add_joint_angles, data_parent, JOINT_ANGLE_NAMES)

    print(f"frames: {frames}, marker empties: {markers}, joint angles: {len(JOINT_ANGLE_NAMES)}")
    print(f"add_joint_angles (all): {angle_seconds:.3f} s")
    print(f"bare marker-curve read + one foreach_set of as many keys: {bare_seconds:.3f} s")
    print(f"ratio (joint angles / bare read and write): {angle_seconds / bare_seconds:.2f}")
    return 0


main(sys.argv)
