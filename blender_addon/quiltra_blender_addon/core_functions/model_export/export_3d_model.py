"""Writes a loaded recording's rig, mascot and animation to FBX, BVH or glTF files.

Before writing, the rig can take a target skeleton's bone names and rest pose; the markers are
keyed on the rig's rest bones at the start frame and the rig's constraints keyed off there, so
that the animation opens in the rest pose of the rig written, whichever bones it has.
Afterwards the marker and constraint keys are always put back, and with
`restore_defaults_after_export` the rig (into its very armature data), the mascot mesh and the
rig's name too. When writing fails or is interrupted, everything is put back and the error is
raised; a file is replaced only by a complete new one, so a failed write leaves the earlier file
as it was. The scene's current frame is put back either way. Each step of the putting back runs
whatever an earlier one raised; a step that fails is named. An interruption (SIGINT) waits from
before the first change of the scene until the last step has put it back, except while a file
is written: there it stops the export, which is then put back. Formats are checked before
anything changes, and so are the files' paths (Blender cuts longer ones: a file would be
written elsewhere) and what the export edits: a linked or overridden rig, mascot or take (or a
collection of the rig or mascot) is refused.
While the rig is called "root" for the files, another object of that name steps aside and gets
its name back with the restore.

The rig and the meshes bound to it are written whatever the user hid (see export_view); the
user's hide states, selection, active object and mode are put back afterwards.

A rig that kept a target's bone names from an export without the restore is exported under its
own names in between (the names are resolved either way); one that kept a target's rest pose
is written in it (a warning says so when Default was chosen), and refused a different target
rest pose: the rig's own rest pose is gone.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import bpy

from ...data_models.mascot.mascot_tables import get_tamsel_vertex_groups
from ...data_models.model_export.target_skeletons import (DEFAULT, TARGET_LABELS, TARGETS,
                                                          bone_naming_mapping, carried_naming,
                                                          names_back)
from ...utilities.complete_files import written_path_bytes, written_whole
from ...utilities.error_text import error_cause
from ...utilities.interruptions import interruptions_held
from ...utilities.refusal import CommandRefused
from ...utilities.object_hierarchy import descendants
from ..empties.fcurves import get_fcurves_from_object_action
from ..meshes.tamsel.attach_tamsel_mesh import (TAMSEL_MESH_NAME,
                                                align_and_parent_vertex_groups_to_armature)
from ..setup_scene.parent_empties import ORIGIN_SUFFIX
from .rest_pose import (find_marker_parent, rest_pose_rows, set_armature_pose_by_markers,
                        set_armature_rest_pose)
from ...utilities.selection import deselect_all, to_object_mode
from .export_view import ExportView
from .scene_state import MarkerKeys, MeshState, RestFrameKeys, RigState

FORMATS = ("fbx", "bvh", "gltf")
ROOT_NAME = "root"
MODELS_SUBFOLDER_NAME = "3d_models"

# The longest file path, in bytes, that Blender's exporters keep: a longer one is cut (measured
# with Blender 3.4's FBX, BVH and glTF exporters).
BLENDER_PATH_MAX = 1024

# On the armature data: the target rest pose an export without the restore left the rig in.
KEPT_REST_POSE_PROPERTY = "quiltra_kept_rest_pose"


class ExportRefused(CommandRefused, ValueError):
    pass


class ExportWriteError(RuntimeError):
    """A file that could not be written, named with the cause; any earlier file stays."""


class ExportRestoreError(RuntimeError):
    """Files written, but steps that put the scene back failed: each named with its cause."""


def _put_back(steps: Sequence[Tuple[str, Optional[Callable[[], object]]]]
              ) -> List[Tuple[str, BaseException]]:
    """Runs every step (what it puts back, the step or None for nothing) whatever an earlier one
    raised, an interruption held back until all have run (it is raised then); prints and
    returns the failures, each with its step's name."""
    failures = []
    with interruptions_held():
        for name, step in steps:
            if step is None:
                continue
            try:
                step()
            except BaseException as e:
                print(f"Putting the scene back failed at {name}: {error_cause(e)}")
                failures.append((name, e))
    return failures


def _raise_put_back_failures(failures: List[Tuple[str, BaseException]],
                             written: List[Path]) -> None:
    """An interruption a step raised itself is raised again; other failures as one error."""
    for _, error in failures:
        if not isinstance(error, Exception):
            raise error
    if failures:
        steps = "; ".join(f"{name}: {error_cause(error)}" for name, error in failures)
        raise ExportRestoreError(f"{', '.join(map(str, written))} written, but the scene was not "
                                 f"put back whole: {steps}") from failures[0][1]


def kept_rest_pose(armature) -> str:
    return armature.data.get(KEPT_REST_POSE_PROPERTY, DEFAULT)


def _check_rig(armature, rest_pose_type: str) -> None:
    kept = kept_rest_pose(armature)
    if rest_pose_type in (DEFAULT, kept) or kept == DEFAULT:
        return
    label = TARGET_LABELS.get(kept, kept)
    raise ExportRefused(
        f"The rig '{armature.name}' keeps the {label} rest pose of an export without the "
        f"restore and cannot take another: export it with the rest pose Default or {label}, "
        "or undo that export or load the recording again to get the rig's own rest pose back")


def _linked(block) -> str:
    """How a data-block is linked or overridden (an empty text when it is local)."""
    if block.library is not None:
        return f"is linked from {block.library.filepath}"
    if block.override_library is not None:
        return "is a library override"
    return ""


def _check_editable(data_parent_empty, marker_parent, armature, mascot) -> None:
    """The export edits the rig's bones, the mascot's vertices and the take's marker keys:
    linked or overridden data cannot take that, so it is refused before anything changes."""
    blocks = []
    for what, obj in (("rig", armature), ("mascot mesh", mascot)):
        blocks += [(what, obj, obj), (what, obj, obj.data)]
        blocks += [(f"{what}'s collection", collection, collection)
                   for collection in obj.users_collection]
    blocks += [("take", data_parent_empty, data_parent_empty),
               ("take", marker_parent, marker_parent)]
    for marker in marker_parent.children:
        blocks.append(("take's marker", marker, marker))
        if marker.animation_data is not None and marker.animation_data.action is not None:
            blocks.append(("take's marker", marker, marker.animation_data.action))
    for what, owner, block in blocks:
        how = _linked(block)
        if how:
            raise ExportRefused(f"The {what} '{owner.name}' {how}, which the export cannot "
                                "edit: make it local first")


def kept_rest_pose_warning(armature, rest_pose_type: str) -> str:
    """A warning when the rest pose Default would write a target's rest pose that the rig kept
    (an empty text otherwise)."""
    kept = kept_rest_pose(armature)
    if rest_pose_type != DEFAULT or kept == DEFAULT:
        return ""
    return (f"The rig '{armature.name}' keeps the {TARGET_LABELS.get(kept, kept)} rest pose of "
            "an export without the restore: the file holds that rest pose, not the rig's own")


def _free_object_name(base: str) -> str:
    """base.001, base.002, ...: the first name no object has."""
    number = 1
    while bpy.data.objects.get(f"{base}.{number:03d}") is not None:
        number += 1
    return f"{base}.{number:03d}"


def exported_objects(armature, mascot) -> list:
    """The rig, every object parented to it (what the FBX holds) and the mascot."""
    return _rig_objects(armature) + [mascot]


def _rig_objects(armature) -> list:
    return [armature] + [obj for obj in bpy.data.objects if obj.parent == armature]


def take_frame_range_warning(marker_parent, scene) -> str:
    """A warning when the scene's frame range leaves out keyed frames of the take's markers
    (an empty text otherwise): every format writes the scene's range."""
    ranges = [curve.range() for marker in marker_parent.children
              for curve in get_fcurves_from_object_action(marker) or []
              if len(curve.keyframe_points)]
    if not ranges:
        return ""
    first = round(min(start for start, _ in ranges))
    last = round(max(end for _, end in ranges))
    if scene.frame_start <= first and scene.frame_end >= last:
        return ""
    return (f"The scene's frame range {scene.frame_start}-{scene.frame_end} cuts the take's "
            f"frames {first}-{last}: the files hold only the scene's range")


def model_file_stem(data_parent_name: str) -> str:
    """take_01_origin -> take_01; only a trailing "_origin" goes."""
    if data_parent_name.endswith(ORIGIN_SUFFIX):
        return data_parent_name[:-len(ORIGIN_SUFFIX)]
    return data_parent_name


def export_folder(destination_folder, add_subfolder: bool, make: bool = True) -> Path:
    folder = Path(destination_folder)
    if add_subfolder:
        folder = folder / MODELS_SUBFOLDER_NAME
        if make:
            folder.mkdir(parents=True, exist_ok=True)
    return folder


def model_paths(data_parent_empty, formats: Sequence[str], destination_folder,
                add_subfolder: bool) -> List[Path]:
    """The file of each format, in the order given; no folder is made."""
    folder = export_folder(destination_folder, add_subfolder, make=False)
    stem = model_file_stem(data_parent_empty.name)
    return [folder / f"{stem}.{file_format}" for file_format in formats]


def check_path_lengths(paths: Sequence[Path]) -> None:
    """Refuses a file whose path, or the path of its temporary copy, Blender would cut."""
    for path in paths:
        _check_path_length(path, len(os.fsencode(str(path))), written_path_bytes(path))


def _check_path_length(path: Path, length: int, written_length: int) -> None:
    if max(length, written_length) <= BLENDER_PATH_MAX:
        return
    with_copy = (f", {written_length} with the temporary folder it is written in first"
                 if length <= BLENDER_PATH_MAX else "")
    raise ExportRefused(f"The path {path} is {length} bytes long{with_copy}: Blender keeps file "
                        f"paths of at most {BLENDER_PATH_MAX} bytes. Choose a shorter folder or "
                        "file name; no file was written")


def find_mascot_mesh(data_parent_empty):
    mesh = next((obj for obj in descendants(data_parent_empty)
                 if TAMSEL_MESH_NAME in obj.name), None)
    if mesh is None:
        raise ValueError(f"No {TAMSEL_MESH_NAME} under {data_parent_empty.name}")
    return mesh


def _check_choices(formats, bones_naming_convention: str, rest_pose_type: str) -> None:
    for file_format in formats:
        if file_format not in FORMATS:
            error = ValueError(f"Unsupported file format: {file_format}")
            print(f"Error exporting {file_format} file: {error}")
            raise error
    if bones_naming_convention != DEFAULT and bones_naming_convention not in TARGETS:
        raise ValueError(f"Unknown bones naming convention: {bones_naming_convention}")
    if rest_pose_type != DEFAULT:
        rest_pose_rows(rest_pose_type)


def rename_bones(armature, names) -> None:
    """Renames each bone that has a row (edit mode); Blender carries curves and groups along."""
    to_object_mode()
    deselect_all()
    armature.select_set(True)
    bpy.context.view_layer.objects.active = armature
    bpy.ops.object.mode_set(mode="EDIT")
    for bone in list(armature.data.edit_bones):
        if bone.name in names:
            bone.name = names[bone.name]
    bpy.ops.object.mode_set(mode="OBJECT")
    armature.select_set(False)


def _write(file_format: str, path: Path, armature, rig_name: str, scene,
           bone_names: Dict[str, str], fbx_add_leaf_bones: bool, fbx_primary_bone_axis: str,
           fbx_secondary_bone_axis: str) -> None:
    """Replaces the file at path only with a complete new one. rig_name: the rig's own name, and
    bone_names: the rig's own name of each renamed bone, for messages."""
    partial = None
    try:
        with written_whole(path) as partial:
            # Checked before anything changed; the folder may have moved since.
            _check_path_length(path, len(os.fsencode(str(path))),
                               len(os.fsencode(str(partial))))
            result = _run_exporter(file_format, partial, armature, rig_name, scene,
                                   fbx_add_leaf_bones, fbx_primary_bone_axis,
                                   fbx_secondary_bone_axis)
            if "FINISHED" not in result or not partial.is_file():
                raise RuntimeError(f"the {file_format.upper()} exporter wrote no file")
    except ExportRefused:
        raise
    except Exception as e:
        cause = _write_cause(e, armature, scene, bone_names)
        if partial is not None:  # the user's file, not the temporary one the exporter wrote
            cause = cause.replace(str(partial), str(path)).replace(str(partial.parent),
                                                                   str(path.parent))
        raise ExportWriteError(f"{path} was not written: {cause}") from e


def _write_cause(error: Exception, armature, scene, bone_names: Dict[str, str]) -> str:
    """The error in one line; a pose no exporter can invert named by its bone and frame."""
    cause = error_cause(error)
    if "does not have an inverse" in cause:
        found = _singular_pose(armature, scene)
        if found is not None:
            bone, frame = found
            return (f"the pose of bone '{bone_names.get(bone, bone)}' has no inverse on frame "
                    f"{frame} (a scale of 0)")
    return cause


def _singular_pose(armature, scene):
    """(bone, frame) of the first pose bone whose matrix has no inverse in the scene's range."""
    for frame in range(scene.frame_start, scene.frame_end + 1):
        scene.frame_set(frame)
        for pose_bone in armature.pose.bones:
            try:
                pose_bone.matrix.inverted()
            except ValueError:
                return pose_bone.name, frame
    return None


def _run_exporter(file_format: str, path: Path, armature, rig_name: str, scene,
                  fbx_add_leaf_bones: bool, fbx_primary_bone_axis: str,
                  fbx_secondary_bone_axis: str) -> set:
    deselect_all()
    if file_format == "fbx":
        written = _rig_objects(armature)
        for obj in written:
            obj.select_set(True)
        selected = set(bpy.context.selected_objects)
        missing = [obj.name for obj in written if obj not in selected]
        if missing:
            what = (f"The rig '{rig_name}'" if missing[0] == armature.name
                    else "The rig's objects " + ", ".join(f"'{name}'" for name in missing))
            raise ExportRefused(f"{what} cannot be selected for the FBX export, which writes "
                                "the selection: no file was written")
        return bpy.ops.export_scene.fbx(
            filepath=str(path), check_existing=True, use_selection=True, bake_anim=True,
            bake_anim_use_all_bones=True, bake_anim_use_nla_strips=False,
            bake_anim_use_all_actions=False, bake_anim_force_startend_keying=True,
            use_mesh_modifiers=True, add_leaf_bones=fbx_add_leaf_bones, bake_anim_step=1.0,
            bake_anim_simplify_factor=0.0, armature_nodetype="NULL",
            primary_bone_axis=fbx_primary_bone_axis,
            secondary_bone_axis=fbx_secondary_bone_axis)
    elif file_format == "bvh":
        armature.select_set(True)
        bpy.context.view_layer.objects.active = armature
        if bpy.context.object != armature:
            raise ExportRefused(f"The rig '{rig_name}' cannot be made active for the BVH "
                                "export, which writes the active object: no file was written")
        return bpy.ops.export_anim.bvh(filepath=str(path), check_existing=True,
                                frame_start=scene.frame_start, frame_end=scene.frame_end,
                                root_transform_only=False, global_scale=1.0)
    return bpy.ops.export_scene.gltf(filepath=str(path), check_existing=True, export_cameras=True,
                                  export_lights=True, use_visible=True,
                                  export_format=_gltf_text_format())


def _gltf_text_format() -> str:
    """The exporter's default binary form would write <stem>.glb instead of the named file: one
    embedded JSON file where the exporter offers it (hidden in newer Blenders), else JSON with
    its buffers beside it."""
    formats = bpy.ops.export_scene.gltf.get_rna_type().properties["export_format"].enum_items
    return "GLTF_EMBEDDED" if "GLTF_EMBEDDED" in formats.keys() else "GLTF_SEPARATE"


def export_3d_model(data_parent_empty, armature, formats: Sequence[str] = ("fbx", "bvh"),
                    destination_folder="", add_subfolder: bool = False,
                    rename_root_bone: bool = False, bones_naming_convention: str = DEFAULT,
                    rest_pose_type: str = DEFAULT, restore_defaults_after_export: bool = True,
                    fbx_add_leaf_bones: bool = True, fbx_primary_bone_axis: str = "Y",
                    fbx_secondary_bone_axis: str = "X") -> List[str]:
    """Returns the warnings it printed."""
    formats = list(formats)
    _check_choices(formats, bones_naming_convention, rest_pose_type)
    scene = bpy.context.scene
    mascot = find_mascot_mesh(data_parent_empty)
    marker_parent = find_marker_parent(data_parent_empty)
    _check_editable(data_parent_empty, marker_parent, armature, mascot)
    _check_rig(armature, rest_pose_type)
    warnings = [text for text in [take_frame_range_warning(marker_parent, scene),
                                  kept_rest_pose_warning(armature, rest_pose_type)] if text]
    for text in warnings:
        print(f"Warning: {text}")

    paths = model_paths(data_parent_empty, formats, destination_folder, add_subfolder)
    check_path_lengths(paths)
    # From before the first change of the scene until the last step has put it back, an
    # interruption waits, except while a file is written: it stops that, and the scene is put back.
    with interruptions_held() as holder:
        view = ExportView.show(exported_objects(armature, mascot))
        frame, subframe = scene.frame_current, scene.frame_subframe
        try:
            deselect_all()
            scene.frame_set(scene.frame_start)
            marker_keys = MarkerKeys.record(marker_parent.children)
            rig_state = RigState.record(armature)
            mesh_state = MeshState.record(mascot)
        except BaseException:
            _put_back([("the current frame", lambda: scene.frame_set(frame, subframe=subframe)),
                       ("the view", view.restore)])
            raise
        armature_name = armature.name
        # Another object called "root" steps aside for the export and gets its name back after.
        root_holder = None
        carried = carried_naming(armature.data.bones.keys())
        rebuild_rest_pose = rest_pose_type != DEFAULT and kept_rest_pose(armature) == DEFAULT
        # Renames applied, each undone in reverse order by the restore.
        renames: List[Dict[str, str]] = []
        rest_frame = None
        written: List[Path] = []

        def rename(names: Dict[str, str]) -> None:
            if names:
                renames.append(names)
                rename_bones(armature, names)

        def deselect() -> None:
            to_object_mode()
            deselect_all()

        def restore_rig() -> None:
            # Renamed bones first: the recorded state knows the names the rig had.
            while renames:
                rename_bones(armature, {new: old for old, new in renames.pop().items()})
            rig_state.restore()
            armature.name = armature_name
            if root_holder is not None:
                root_holder.name = ROOT_NAME

        def keep_rest_pose() -> None:
            if rebuild_rest_pose:
                armature.data[KEPT_REST_POSE_PROPERTY] = rest_pose_type

        # A failure before writing is reported under the first format.
        file_format = formats[0] if formats else ""
        failure = None
        try:
            if rename_root_bone and armature.name != ROOT_NAME:
                root_holder = next((obj for obj in bpy.data.objects
                                    if obj.name == ROOT_NAME and obj.library is None), None)
                if root_holder is not None:
                    root_holder.name = _free_object_name(ROOT_NAME)
                armature.name = ROOT_NAME
            export_folder(destination_folder, add_subfolder)
            rename(names_back(carried))
            if rebuild_rest_pose:
                set_armature_rest_pose(data_parent_empty, armature, rest_pose_type)
                align_and_parent_vertex_groups_to_armature(armature, mascot,
                                                           get_tamsel_vertex_groups(),
                                                           keep_modifiers=True)
            set_armature_pose_by_markers(data_parent_empty, armature)
            rest_frame = RestFrameKeys.key(armature, scene.frame_start)
            rename(bone_naming_mapping.get(bones_naming_convention, {}))
            for file_format, path in zip(formats, paths):
                # Only the writing stops where it is interrupted: its folder and whatever
                # Blender's exporter changes are put back; all else waits for it.
                with holder.allowed():
                    _write(file_format, path, armature, armature_name, scene,
                           _own_names(renames), fbx_add_leaf_bones, fbx_primary_bone_axis,
                           fbx_secondary_bone_axis)
                written.append(path)
        except BaseException as e:
            # Whatever ends the export (an interruption too), the scene is put back.
            failure = e
            print(f"Error exporting {file_format} file: {error_cause(e)}")
        restore = failure is not None or restore_defaults_after_export
        failures = _put_back([
            ("deselecting", deselect),
            ("the rest-frame keys", rest_frame.restore if rest_frame is not None else None),
            ("the marker keys", marker_keys.restore),
            ("the rig", restore_rig if restore else keep_rest_pose),
            ("the mascot mesh", mesh_state.restore if restore else None),
            ("the current frame", lambda: scene.frame_set(frame, subframe=subframe)),
            ("the view", view.restore)])
        if failure is not None:
            raise failure
        _raise_put_back_failures(failures, written)
    return warnings


def _own_names(renames: List[Dict[str, str]]) -> Dict[str, str]:
    """The rig's own name of each bone renamed by the renames applied in turn."""
    own: Dict[str, str] = {}
    for names in renames:
        for old, new in names.items():
            own[new] = own.pop(old, old)
    return own
