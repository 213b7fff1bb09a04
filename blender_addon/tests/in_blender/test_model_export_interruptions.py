"""Export 3D Model interrupted along its own code (the command, the export, the writing of the
file and the putting back), from Pose mode with a MetaHuman rig, FBX and BVH: at every line an
interruption is held back or leaves the scene as it was, and the file is the earlier one or a
whole new one. Paths that Blender would cut are refused before anything changes, and nothing is
written elsewhere."""

import inspect
import os
import unittest
from pathlib import Path

import bpy

from in_blender.addon_install import install_and_enable
from in_blender.loaded_take import LoadedTakeTestCase
from in_blender.test_model_export import scene_state
from in_blender.test_model_export_scene import action_curves, export, mascot, view_state
from interruption_points import LineTrace, module_codes, traced

RIG = "take_01_rig"
# The bones hidden in Pose mode.
HIDDEN = ("thumb.carpal.R", "f_index.02.R", "shin.L")


def setUpModule():
    install_and_enable()


def export_codes() -> set:
    """The code of the command, the export, its view, its put-back and its writing of files (the
    add-on enabled from the user scripts folder: its modules as loaded)."""
    from quiltra_blender_addon.blender_ui.operators import (export_3d_model_operator,
                                                            operator_support)
    from quiltra_blender_addon.core_functions.model_export import (export_3d_model, export_view,
                                                                   scene_state as state)
    from quiltra_blender_addon.utilities import complete_files, interruptions
    return module_codes(export_3d_model_operator, operator_support, export_3d_model, export_view,
                        state, complete_files, interruptions)


def in_pose_mode() -> None:
    """The rig in Pose mode with bones hidden, the mascot selected too, on a frame of the take."""
    scene, rig = bpy.context.scene, bpy.data.objects[RIG]
    scene.frame_set(17)
    for name in HIDDEN:
        rig.data.bones[name].hide = True
    bpy.ops.object.mode_set(mode="OBJECT")
    bpy.ops.object.select_all(action="DESELECT")
    mascot().select_set(True)
    rig.select_set(True)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="POSE")


def scene_now():
    """The view, the hidden bones, the frame, the rig's curves and everything scene_state reads
    (the rig, its bones and keys, the marker keys, the mascot); Object mode afterwards."""
    view = view_state()
    rig = bpy.data.objects.get(RIG)
    if rig is None:
        return view, f"no object named {RIG}"
    state = (view, [bone.name for bone in rig.data.bones if bone.hide],
             bpy.context.scene.frame_current, action_curves(rig), scene_state())
    return state


class InterruptedExportTest(LoadedTakeTestCase):
    def run_export(self, folder: Path, model_format: str, trace: LineTrace):
        """The command's result, or the error it raised (Blender turns an interruption into an
        error naming it)."""
        with traced(trace):
            return export(folder, model_format=model_format, naming="metahuman",
                          rest_pose="metahuman")[0]

    def test_an_interruption_at_any_line_leaves_the_scene_and_a_whole_file(self):
        """An export traced line by line tells, at each line, whether an interruption there
        would be held back (the handler SIGINT would meet at that moment); the export is then
        interrupted for real at every line of the writing where it would not be, and where a
        held one is delivered (before the writing, after the putting back): the file and the
        scene are checked after each."""
        codes = export_codes()
        for model_format in ("fbx", "bvh"):
            in_pose_mode()
            before = scene_now()
            reference, folder = self.out / f"reference_{model_format}", self.out / model_format
            folder.mkdir()
            path = folder / f"take_01.{model_format}"
            in_pose_mode()
            probe = LineTrace(codes, action=None)
            self.assertEqual(self.run_export(reference, model_format, probe), ["FINISHED"])
            self.assertEqual(scene_now(), before)
            new = (reference / path.name).read_bytes()
            points = interruption_points(probe.held)
            self.assertGreater(sum(probe.held.values()), 300)
            for code, line in points:
                with self.subTest(model_format=model_format, function=code.co_qualname,
                                  line=line):
                    in_pose_mode()
                    path.write_text("earlier")
                    trace = LineTrace(codes, fire=lambda number, at, first: at == (code, line))
                    self.run_export(folder, model_format, trace)
                    self.assertTrue(trace.fired)
                    self.assertEqual(scene_now(), before)
                    self.assertIn(same_but_times(path.read_bytes(), new), ("earlier", "new"))
                    self.assertEqual(os.listdir(folder), [path.name])
            print(f"{model_format}: {len(probe.held)} lines, {len(points)} interrupted")

    def test_paths_blender_would_cut_are_refused_before_anything_changes(self):
        """Model files of 990 to 1041 bytes (Blender keeps 1024): written whole where the path
        leads while the path and its temporary copy fit, else refused naming the limit, with the
        scene, the folders and every file as they were."""
        from quiltra_blender_addon.core_functions.model_export.export_3d_model import (
            BLENDER_PATH_MAX)
        self.assertEqual(BLENDER_PATH_MAX, 1024)
        in_pose_mode()
        before = scene_now()
        for length, model_format in ((990, "bvh"), (990, "fbx"), (1000, "bvh"), (1010, "fbx"),
                                     (1020, "bvh"), (1041, "bvh"), (1041, "fbx")):
            with self.subTest(length=length, model_format=model_format):
                in_pose_mode()
                path = deep_path(self.out, length, f"take_01.{model_format}")
                path.parent.parent.mkdir(parents=True, exist_ok=True)
                files = tree(self.out)
                report, console = export(path.parent, model_format=model_format,
                                         naming="metahuman", rest_pose="metahuman")
                self.assertEqual(scene_now(), before)
                after = tree(self.out)
                # The file within the temporary folder: 30 bytes longer.
                if length + 30 <= BLENDER_PATH_MAX:
                    self.assertEqual(report, ["FINISHED"])
                    self.assertTrue(path.read_bytes().startswith(
                        b"HIERARCHY" if model_format == "bvh" else b"Kaydara FBX Binary"))
                    changed = {name for name in set(files) | set(after)
                               if files.get(name) != after.get(name)}
                    # The folder made for the file, and the folder it was made in.
                    self.assertEqual(changed - {str(path.parent), str(path.parent.parent)},
                                     {str(path)})
                    continue
                copy = (f", {length + 30} with the temporary folder it is written in first"
                        if length <= BLENDER_PATH_MAX else "")
                self.assertEqual(report, f"Error: The path {path} is {length} bytes long{copy}: "
                                         "Blender keeps file paths of at most 1024 bytes. Choose "
                                         "a shorter folder or file name; no file was written")
                self.assertEqual(after, files)


def interruption_points(held: dict) -> list:
    """(code, line) to interrupt at, from a trace's lines and whether each holds an interruption:
    every line of the writing that does not, and the first line of the export and of its
    putting back that does (delivered before the writing, and after the putting back)."""
    from quiltra_blender_addon.core_functions.model_export import export_3d_model
    from quiltra_blender_addon.utilities import complete_files
    writing = {function.__code__ for function in (
        export_3d_model._write, export_3d_model._run_exporter,
        inspect.unwrap(complete_files.written_whole))}
    points = [line for line, holds in held.items() if line[0] in writing and not holds]
    for function in (export_3d_model.export_3d_model, export_3d_model._put_back):
        points.append(next(line for line, holds in held.items()
                           if holds and line[0] is function.__code__))
    return points


def same_but_times(data: bytes, new: bytes) -> str:
    """"earlier", "new" (the new file; for FBX, a whole one: its header and the fixed footer
    that ends it, since its times differ from one export to the next) or "other"."""
    if data == b"earlier":
        return "earlier"
    if data == new or (new.startswith(b"Kaydara FBX Binary") and data[:27] == new[:27] and
                       data[-16:] == new[-16:]):
        return "new"
    return "other"


def deep_path(root: Path, length: int, name: str) -> Path:
    """A path of length bytes below root ending in name, through folders of up to 200 bytes."""
    folder = str(root)
    while length - len(folder) - 1 - len(name) > 201:
        folder += "/" + "d" * 200
    rest = length - len(folder) - 2 - len(name)
    path = Path(folder) / ("e" * rest) / name
    assert len(os.fsencode(str(path))) == length
    return path


def tree(root: Path) -> dict:
    """Every file and folder below root: path -> (kind, size, modification time)."""
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            entries[path] = (status.st_mode >> 12, status.st_size, status.st_mtime_ns)
    return entries


if __name__ == "__main__":
    unittest.main()
