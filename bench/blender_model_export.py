"""Benchmark of the Blender add-on's model export stage (not a test).

    blender --background --factory-startup --python bench/blender_model_export.py -- [frames]

Writes a synthetic take (default 1800 frames, one minute at 30 fps), runs the controller's stages
up to the rig and the mascot, then times the export stage (FBX and BVH, the markers keyed on the
rest pose and put back) and, on the same rig in the same run, bare `export_scene.fbx` and
`export_anim.bvh` calls with the same settings. Prints both times and their ratio; the ratio is
the figure to watch.
"""

import sys
from pathlib import Path

import bpy

_REPOSITORY = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_REPOSITORY / "blender_addon"), str(_REPOSITORY / "blender_addon" / "tests"),
                str(_REPOSITORY / "bench")]

from blender_bench_support import loaded_take, timed  # noqa: E402

STAGES_BEFORE_THE_EXPORT = ("load_quiltra_data", "calculate_virtual_trajectories",
                            "enforce_rigid_bones", "fix_hand_data", "create_empties", "add_rig",
                            "attach_tamsel_mesh_to_rig")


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
    with loaded_take(frames, STAGES_BEFORE_THE_EXPORT) as controller:
        recording_path = Path(controller.recording_path)
        _, stage_seconds = timed(controller.export_3d_model)
        written = sorted(path.name for path in (recording_path / "3d_models").iterdir())
        _, bare_seconds = timed(bare_exports, controller.rig, recording_path.parent)

    print(f"frames: {frames}, rig bones: {len(controller.rig.pose.bones)}, files: {written}")
    print(f"export_3d_model stage: {stage_seconds:.3f} s")
    print(f"bare export_scene.fbx + export_anim.bvh: {bare_seconds:.3f} s")
    print(f"ratio (export stage / bare exports): {stage_seconds / bare_seconds:.2f}")
    return 0


main(sys.argv)
