"""With the add-on enabled: a Load Data that fails leaves the scene and the recording folder as it
found them; commands that cannot act refuse with a report and one console line, failures are
reported in one line naming the cause, and the selection is put back; a second load binds its
own mascot; overlays end with the file they were added in; marker values that are not finite are
missing data, and a frame rate that cannot be read is reported naming its table."""

import contextlib
import hashlib
import io
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import bpy

from in_blender.addon_install import install_and_enable

NAME = "take"


def setUpModule():
    install_and_enable()


def scene():
    return bpy.context.scene


def core():
    return scene().quiltra_properties


def run(name):
    """(result or the reported error's text, everything printed to stdout and stderr)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        try:
            result = sorted(getattr(bpy.ops.quiltra, name)())
        except RuntimeError as error:
            result = str(error).strip()
    return result, out.getvalue()


def scene_state():
    """Objects (by address, with name and collections), frame range, rate, listing, scope,
    toggles, hide states, the selection and the active object."""
    from quiltra_blender_addon.blender_ui.properties.visibility_elements import (
        ViewPanelPropNamesElements)
    ui = scene().quiltra_ui_properties
    return {
        "objects": {obj.as_pointer(): (obj.name, sorted(c.name for c in obj.users_collection))
                    for obj in bpy.data.objects},
        "frames": (scene().frame_start, scene().frame_end, scene().frame_current),
        "rate": (scene().render.fps, round(scene().render.fps_base, 6)),
        "listed": [item.name for item in core().data_parent_collection],
        "scope": core().scope_data_parent,
        "toggles": [getattr(ui, element.toggle) for element in ViewPanelPropNamesElements],
        "hidden": {obj.name: obj.hide_get() for obj in bpy.context.view_layer.objects},
        "selected": sorted(obj.name for obj in bpy.context.selected_objects),
        "active": getattr(bpy.context.view_layer.objects.active, "name", None),
    }


def folder_state(folder: Path) -> dict:
    """Every entry under the folder: a folder as None, a file as its contents' hash and time."""
    return {str(path.relative_to(folder)): None if path.is_dir() else
            (hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mtime_ns)
            for path in sorted(folder.rglob("*"))}


def select(names, active):
    for obj in bpy.context.view_layer.objects:
        obj.select_set(obj.name in names)
    bpy.context.view_layer.objects.active = bpy.data.objects[active]


class LoadFailuresAndRefusalsTest(unittest.TestCase):
    """One take in a fresh start-up scene (the default cube, frames 1-250 at 24 fps)."""

    @classmethod
    def setUpClass(cls):
        from fixtures.synthetic_recording import write_synthetic_recording
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name=NAME, frames=20)
        cls.blend = cls.recording.path / f"{NAME}.blend"
        bpy.ops.wm.read_homefile()
        core().recording_path = str(cls.recording.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def failing_save():
        """Load Data fails at its very last step, after every stage has changed the scene."""
        from quiltra_blender_addon.core_functions.main_controller.main_controller import (
            MainController)
        return mock.patch.object(MainController, "save_blender_file",
                                 side_effect=RuntimeError("Cannot save the file"))

    def test_1_failed_loads_change_nothing_and_a_good_one_replaces_the_cube(self):
        cube = bpy.data.objects["Cube"]
        self.assertEqual((scene().frame_start, scene().frame_end, scene().render.fps),
                         (1, 250, 24))
        select({"Cube", "Camera"}, active="Light")
        before = scene_state()
        files = folder_state(self.recording.path)
        missing = self.recording.path.parent / "no_such_take"
        # (case, folder, report, a traceback on the console)
        cases = [("missing folder", missing,
                  f"Error: Recording folder {missing} does not exist", False),
                 ("failing at the save", self.recording.path, "Error: Cannot save the file",
                  True)]
        for case, folder, message, traceback in cases:
            with self.subTest(case), self.failing_save():
                core().recording_path = str(folder)
                result, printed = run("_load_data")
                self.assertEqual(result, message)
                self.assertEqual("Traceback" in printed, traceback)
                self.assertEqual(scene_state(), before)
                self.assertEqual(folder_state(self.recording.path), files)
                self.assertIs(bpy.data.objects.get("Cube"), cube)
        core().recording_path = str(self.recording.path)
        self.assertEqual(run("_load_data")[0], ["FINISHED"])
        self.assertIsNone(bpy.data.objects.get("Cube"))
        self.assertEqual((scene().frame_start, scene().frame_end, scene().render.fps), (0, 19, 30))
        with bpy.data.libraries.load(str(self.blend)) as (data_from, _):
            saved = list(data_from.objects)
        self.assertIn(f"{NAME}_origin", saved)
        self.assertNotIn("Cube", saved)

        # A second load failing at the save keeps the first in scope, and the commands on it;
        # the files it rewrote, removed or added are as the user left them.
        scene().frame_set(7)
        ui = scene().quiltra_ui_properties
        ui.show_tracked_points = False
        select({f"{NAME}_rig", "Camera"}, active=f"{NAME}_origin")
        saved_data = self.recording.path / "saved_data"
        (self.recording.path / "output_data" / "joint_angles.csv").write_text("edited\n")
        (saved_data / "npy" / "body_frame_name_xyz.npy").unlink()
        (saved_data / "all_trajectories.csv").write_text("edited\n")
        (saved_data / "notes.txt").write_text("the user's own\n")
        (self.recording.path / "3d_models" / f"{NAME}.bvh").unlink()
        before = scene_state()
        files = folder_state(self.recording.path)
        with self.failing_save():
            result, _ = run("_load_data")
        self.assertEqual(result, "Error: Cannot save the file")
        self.assertEqual(scene_state(), before)
        self.assertEqual(folder_state(self.recording.path), files)
        self.assertEqual(core().scope_data_parent, f"{NAME}_origin")
        self.assertEqual(run("_add_com_vertical_projection")[0], ["FINISHED"])
        ui.show_tracked_points = True

    def test_2_refusals_report_one_line_and_change_nothing(self):
        def delete_rig():
            rig = bpy.data.objects.get(f"{NAME}_rig")
            if rig is not None:
                bpy.data.objects.remove(rig)

        def scope_nothing():
            core().data_parent_collection.add().name = "ghost_origin"
            core().scope_data_parent = "ghost_origin"

        def missing_motion_path_target():
            scene().quiltra_ui_properties.motion_path_target_element = "left_heel"
            for obj in list(bpy.data.objects):
                if obj.name.startswith("left_heel"):
                    bpy.data.objects.remove(obj)

        no_armature = f"Error: No armature found for the data parent: {NAME}_origin"
        # (case, what breaks the scene, command, its report)
        table = [
            ("rig deleted", delete_rig, "_set_bone_rotation_limits", no_armature),
            ("rig deleted", delete_rig, "_export_3d_model", no_armature),
            ("motion path target deleted", missing_motion_path_target, "_add_motion_path",
             "Error: Object with name left_heel not found in children of `data_parent_empty`: "
             f"{NAME}_origin"),
            ("no source armature", lambda: None, "_retarget_animation",
             "Error: No source armature chosen"),
            ("time series of an angle the take lacks", lambda: (
                self.recording.path / "output_data" / "joint_angles.csv").write_text("x,y\n"),
             "_add_time_series_plot",
             "Error: Parameter 'left_elbow_extension_flexion' not found in CSV file."),
            ("scope names no object", scope_nothing, "_add_base_of_support",
             "Error: No data parent named 'ghost_origin' in the scene: load a recording first"),
        ]
        self.load_fresh()
        ui = scene().quiltra_ui_properties
        ui.export_3d_model_properties.model_destination_folder = self.tmp.name
        csv = self.recording.path / "output_data" / "joint_angles.csv"
        kept_csv = csv.read_text()
        for case, breaks, command, message in table:
            with self.subTest(case=case, command=command):
                breaks()
                before = scene_state()
                result, printed = run(command)
                self.assertEqual(result, message)
                self.assertNotIn("Traceback", printed)
                self.assertIn(message.removeprefix("Error: ") + "\n", printed)
                self.assertEqual(scene_state(), before)
                csv.write_text(kept_csv)
                core().scope_data_parent = f"{NAME}_origin"
                while len(core().data_parent_collection) > 1:
                    core().data_parent_collection.remove(1)
        self.assertFalse(any(Path(self.tmp.name).glob("*.fbx")))

        # A command that fails after changing the selection puts it back.
        for obj in [obj for obj in bpy.data.objects if obj.name.startswith("left_knee")]:
            bpy.data.objects.remove(obj)
        select({f"{NAME}_origin", "Camera"}, active="Camera")
        before = scene_state()
        result, printed = run("_add_joint_angles")
        self.assertIsInstance(result, str, printed[-2000:])
        self.assertIn("left_knee", result)
        self.assertEqual(scene_state(), before)

        # A real fault keeps its traceback.
        from quiltra_blender_addon.blender_ui.operators import visual_aid_operators
        with mock.patch.object(visual_aid_operators, "clear_all_motion_paths",
                               side_effect=KeyError("boom")):
            result, printed = run("_clear_all_motion_paths")
        self.assertEqual(result, "Error: 'boom'")
        self.assertIn("Traceback", printed)

    def test_3_clear_all_motion_paths_without_an_active_object(self):
        self.load_fresh()
        bpy.context.view_layer.objects.active = None
        result, printed = run("_clear_all_motion_paths")
        self.assertEqual(result, ["FINISHED"], printed)
        self.assertEqual(bpy.context.selected_objects, [])

    def test_4_a_load_after_the_rig_was_deleted_binds_its_own_mascot(self):
        self.load_fresh()
        bpy.data.objects.remove(bpy.data.objects[f"{NAME}_rig"])
        old = bpy.data.objects["tamsel_mesh"]
        old_vertices = [tuple(v.co) for v in old.data.vertices]
        self.assertEqual(run("_load_data")[0], ["FINISHED"])
        new_rig = next(obj for obj in bpy.data.objects[f"{NAME}_origin.001"].children
                       if obj.type == "ARMATURE")
        mascots = {obj.name: obj.parent for obj in bpy.data.objects if "tamsel_mesh" in obj.name}
        self.assertEqual(mascots, {"tamsel_mesh": None, "tamsel_mesh.001": new_rig})
        self.assertEqual([tuple(v.co) for v in old.data.vertices], old_vertices)

    def test_5_overlays_end_when_another_file_loads(self):
        self.load_fresh()
        manager = scene().quiltra_overlay_manager
        saved = Path(self.tmp.name) / "other.blend"
        bpy.ops.wm.save_as_mainfile(filepath=str(saved), copy=True)
        for load in (bpy.ops.wm.read_homefile, lambda: bpy.ops.wm.open_mainfile(
                filepath=str(saved))):
            self.assertEqual(run("_add_rom_gauge")[0], ["FINISHED"])
            self.assertEqual((len(manager.overlays), manager.enabled), (1, True))
            handler = manager.handler
            load()
            self.assertEqual((len(manager.overlays), manager.enabled), (0, False))
            with self.assertRaises(ValueError):  # the draw callback is gone
                bpy.types.SpaceView3D.draw_handler_remove(handler, "WINDOW")
            core().recording_path = str(self.recording.path)

    def test_6_failures_are_reported_in_one_line_naming_the_cause(self):
        """Damaged inputs and exporter failures: the report is one line with the file and the
        cause, the console has the traceback; a failed load changes neither scene nor folder."""
        import numpy as np

        from fixtures.synthetic_recording import write_synthetic_recording

        def take(name, damage, frames=20, **options):
            folder = write_synthetic_recording(Path(self.tmp.name), name=name, frames=frames,
                                               **options).path
            return name, folder, damage(folder)

        def not_utf8_timestamps(folder):
            table = next((folder / "synchronized_videos" / "timestamps").glob("*.csv"))
            table.write_bytes(table.read_bytes()[:30] + b"\xff" + table.read_bytes()[30:])
            return [f"The timestamps table {table} is not UTF-8 text (byte 0xff at position 30)"]

        def damaged_calibration(folder):
            calibration = next(folder.glob("*calibration.toml"))
            calibration.write_text(calibration.read_text() + "\n= 1\n")
            return [f"The calibration file {calibration} is not valid TOML: Invalid statement"]

        def no_frames(folder):
            body = folder / "output_data" / "mediapipe_body_3d_xyz.npy"
            np.save(body, np.load(body)[:0])
            return [f"The array file {body} holds no frames (shape (0, 37, 3))"]

        def truncated_array(folder):
            hand = folder / "output_data" / "mediapipe_left_hand_3d_xyz.npy"
            hand.write_bytes(hand.read_bytes()[:200])
            return [f"The array file {hand} cannot be read as a .npy array"]

        def empty_array(folder):
            center_of_mass = (folder / "output_data" /
                              "mediapipe_body_total_body_center_of_mass.npy")
            center_of_mass.write_bytes(b"")
            return [f"The array file {center_of_mass} is empty (0 bytes)"]

        def empty_calibration(folder):
            calibration = next(folder.glob("*calibration.toml"))
            calibration.write_text("")
            return [f"The calibration file {calibration} is empty, and placing the ground by the "
                    "feet failed", "No frame in which every moving trajectory moves!"]

        def arrays(folder, *names):
            return [folder / "output_data" / f"mediapipe_{name}_3d_xyz.npy" for name in names]

        def wrong_marker_count(folder):
            body, = arrays(folder, "body")
            np.save(body, np.load(body)[:, :36])
            return [f"The array file {body} holds 36 markers where a body has 37 "
                    "(shape (20, 36, 3))"]

        def flat_array(folder):
            hand, = arrays(folder, "right_hand")
            np.save(hand, np.load(hand).reshape(20, -1))
            return [f"The array file {hand} is not frames x markers x 3 (shape (20, 63))"]

        def fewer_frames(folder):
            body, hand = arrays(folder, "body", "left_hand")
            np.save(hand, np.load(hand)[:-1])
            return [f"The array file {hand} holds 19 frames where the body array {body} "
                    "holds 20"]

        def camera_with_unusable_position(folder):
            calibration = next(folder.glob("*calibration.toml"))
            lines = calibration.read_text().splitlines()
            first = next(i for i, line in enumerate(lines) if line.startswith("world_position"))
            lines[first] = "world_position = [1.0, 2.0]"
            calibration.write_text("\n".join(lines) + "\n")
            return [f"The calibration file {calibration} has an unusable camera 0: a position "
                    "of 3 values and an orientation of 3 x 3 are needed"]

        def no_calibration(folder):
            return [f'No "*calibration.toml" in {folder} to place the ground by',
                    "No frame in which every moving trajectory moves!"]

        loads = [take("not_utf8", not_utf8_timestamps), take("bad_toml", damaged_calibration),
                 take("no_frames", no_frames), take("truncated", truncated_array),
                 take("empty_array", empty_array),
                 take("marker_count", wrong_marker_count), take("flat_array", flat_array),
                 take("fewer_frames", fewer_frames),
                 take("camera_with_unusable_position", camera_with_unusable_position),
                 take("empty_calibration", empty_calibration, frames=22),
                 # 22 frames: no frame in which both feet step.
                 take("no_calibration", no_calibration, frames=22, calibration="none")]
        self.load_fresh()
        select({f"{NAME}_rig"}, active=f"{NAME}_origin")
        for case, folder, expected in loads:
            with self.subTest(case):
                core().recording_path = str(folder)
                before, files = scene_state(), folder_state(folder)
                result, printed = run("_load_data")
                self.one_line_report(result, printed, expected)
                self.assertEqual(scene_state(), before)
                self.assertEqual(folder_state(folder), files)
        core().recording_path = str(self.recording.path)

        models = Path(self.tmp.name) / "models"
        models.mkdir()
        settings = scene().quiltra_ui_properties.export_3d_model_properties
        settings.model_destination_folder = str(models)
        same_axis = ["Invalid axis arguments passed, can't use up/forward on the same axis"]
        exports = [("fbx", "X", "X", same_axis), ("fbx", "Y", "-Y", same_axis),
                   ("fbx", "-Z", "Z", same_axis)]
        for model_format in ("fbx", "bvh"):
            exports.append((model_format, "Y", "X",
                            [f"Is a directory: '{models / NAME}.{model_format}'"]))
        for model_format, primary, secondary, expected in exports:
            with self.subTest(model_format=model_format, axes=(primary, secondary)):
                if "Is a directory" in expected[0]:
                    (models / f"{NAME}.{model_format}").mkdir()
                settings.model_format = model_format
                settings.fbx_primary_bone_axis = primary
                settings.fbx_secondary_bone_axis = secondary
                result, printed = run("_export_3d_model")
                self.one_line_report(result, printed, expected)

    def test_7_markers_not_finite_are_missing_and_an_unread_rate_is_reported(self):
        import numpy as np

        from bvh_reader import read_bvh
        from fixtures.synthetic_recording import write_synthetic_recording
        from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
            MEDIAPIPE_BODY_NAMES)
        folder = write_synthetic_recording(Path(self.tmp.name), name="infinite", frames=20).path
        body_path = folder / "output_data" / "mediapipe_body_3d_xyz.npy"
        body = np.load(body_path)
        body[5:8, MEDIAPIPE_BODY_NAMES.index("left_wrist")] = np.inf
        body[9, MEDIAPIPE_BODY_NAMES.index("right_knee"), 2] = -np.inf
        np.save(body_path, body)
        table = folder / "synchronized_videos" / "timestamps" / "infinite_timestamps.csv"
        table.write_text(table.read_text().replace("frame_duration", "duration"))
        # Camera 0 as other calibration tools write it: a pose, but no world_position and
        # world_orientation. It is no camera; camera 1 is placed.
        calibration = folder / "last_successful_camera_calibration.toml"
        first, separator, rest = calibration.read_text().partition('["1"]')
        calibration.write_text("".join(line for line in first.splitlines(keepends=True)
                                       if not line.startswith("world_")) + separator + rest)
        bpy.ops.wm.read_homefile()
        core().recording_path = str(folder)
        result, printed = run("_load_data")
        self.assertEqual(result, ["FINISHED"], printed[-3000:])
        self.assertIn(f"The calibration file {calibration} has no world_position, "
                      "world_orientation in table 0: it is left out as a camera\n", printed)
        with bpy.data.libraries.load(str(folder / "infinite.blend")) as (data_from, _):
            saved = set(data_from.objects)
        self.assertIn("Capture_1", saved)
        self.assertNotIn("Capture_0", saved)
        np.testing.assert_allclose(bpy.data.objects["Capture_1"].location, (0.0, 3.0, 1.2),
                                   atol=1e-6)
        motion = read_bvh(folder / "3d_models" / "infinite.bvh").motion
        self.assertEqual(motion.shape[0], 20)
        self.assertTrue(np.isfinite(motion).all())
        self.assertIn(f"Warning: Could not read usable frame durations from {table}: the take "
                      "plays at the scene's frame rate of 24 fps\n", printed)
        core().recording_path = str(self.recording.path)

    def one_line_report(self, result, printed, expected):
        self.assertIsInstance(result, str, printed[-2000:])
        self.assertNotIn("\n", result)
        self.assertNotIn("Traceback", result)
        self.assertTrue(result.startswith("Error: "), result)
        for text in expected:
            self.assertIn(text, result)
        self.assertIn("Traceback", printed)  # for whoever mends the fault

    def load_fresh(self):
        """Only this take, loaded once, in scope."""
        bpy.ops.wm.read_homefile()
        core().recording_path = str(self.recording.path)
        result, printed = run("_load_data")
        self.assertEqual(result, ["FINISHED"], printed[-3000:])


if __name__ == "__main__":
    unittest.main()
