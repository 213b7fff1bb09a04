"""Benchmark of the Blender add-on's model export stage (not a test).

    blender --background --factory-startup --python bench/blender_model_export.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's stages
up to the rig and the mascot, then times the export stage (FBX and BVH, the markers keyed on the
rest pose and put back) and, on the same rig in the same run, bare `export_scene.fbx` and
`export_anim.bvh` calls with the same settings (the never-seen hand's collapsing Locked Track
muted beforehand, untimed, or the bare BVH writer fails). Prints both times and their ratio; the ratio is
the figure to watch.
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
from quiltra_blender_addon.core_functions.model_export.export_3d_model import (  # noqa: E402
    collapsing_locked_tracks)
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (  # noqa
    load_default_parameters_config)

STAGES_BEFORE_THE_EXPORT = ("load_quiltra_data", "calculate_virtual_trajectories",
                            "enforce_rigid_bones", "fix_hand_data", "create_empties", "add_rig",
                            "attach_tamsel_mesh_to_rig")


def timed(function, *args):
    start = time.perf_counter_ns()
    with contextlib.redirect_stdout(io.StringIO()):
        result = function(*args)
    return result, (time.perf_counter_ns() - start) / 1e9


def bare_exports(rig, folder: Path):
    scene = bpy.context.scene
    for obj in bpy.context.selected_objects:
        obj.select_set(False)
    rig.select_set(True)
    for obj in bpy.data.objects:
        if obj.parent == rig:
            obj.select_set(True)
    bpy.ops.export_scene.fbx(
        filepath=str(folder / "bare.fbx"), use_selection=True, bake_anim=True,
        bake_anim_use_all_bones=True, bake_anim_use_nla_strips=False,
        bake_anim_use_all_actions=False, bake_anim_force_startend_keying=True,
        use_mesh_modifiers=True, add_leaf_bones=True, bake_anim_step=1.0,
        bake_anim_simplify_factor=0.0, armature_nodetype="NULL", primary_bone_axis="Y",
        secondary_bone_axis="X")
    bpy.context.view_layer.objects.active = rig
    bpy.ops.export_anim.bvh(filepath=str(folder / "bare.bvh"), frame_start=scene.frame_start,
                            frame_end=scene.frame_end, root_transform_only=False,
                            global_scale=1.0)


def main(argv):
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    frames = int(arguments[0]) if arguments else 1800
    bpy.ops.wm.read_factory_settings(use_empty=True)
    with tempfile.TemporaryDirectory(prefix="quiltra_bench_") as folder:
        recording = write_synthetic_recording(Path(folder), name="bench", frames=frames,
                                              framerate=30.0, calibration="applied")
        controller, _ = timed(MainController, recording.path, Path(folder) / "bench.blend",
                              load_default_parameters_config())
        for stage in STAGES_BEFORE_THE_EXPORT:
            timed(getattr(controller, stage))
        _, stage_seconds = timed(controller.export_3d_model)
        written = sorted(path.name for path in (recording.path / "3d_models").iterdir())
        # The bare writer fails on the never-seen hand's collapsing Locked Track: muted first,
        # outside the timing, as the stage does.
        for _, constraint in collapsing_locked_tracks(controller.rig, bpy.context.scene):
            constraint.mute = True
        _, bare_seconds = timed(bare_exports, controller.rig, Path(folder))

    print(f"frames: {frames}, rig bones: {len(controller.rig.pose.bones)}, files: {written}")
    print(f"export_3d_model stage: {stage_seconds:.3f} s")
    print(f"bare export_scene.fbx + export_anim.bvh: {bare_seconds:.3f} s")
    print(f"ratio (export stage / bare exports): {stage_seconds / bare_seconds:.2f}")
    return 0


main(sys.argv)
