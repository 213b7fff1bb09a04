"""The run script on synthetic recordings in a headless Blender, and the saved scene reopened."""

import json
import os
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import ADDON_FOLDER, RUN_SCRIPT, TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES)

STAGES = [
    "load_quiltra_data", "calculate_virtual_trajectories", "put_data_in_inertial_reference_frame",
    "enforce_rigid_bones", "fix_hand_data", "calculate_joint_angles", "save_data_to_disk",
    "create_empties", "add_rig", "save_bone_and_joint_data_from_rig",
    "attach_rigid_body_mesh_to_rig", "attach_tamsel_mesh_to_rig", "create_center_of_mass_mesh",
    "add_videos", "add_capture_cameras", "apply_foot_locking",
    "limit_hand_markers_range_of_motion", "setup_scene", "export_3d_model",
]


def export(recording_path, blend_path, payload, placed_folder=None):
    arguments = ["--python", str(RUN_SCRIPT), "--", str(ADDON_FOLDER), str(recording_path),
                 str(blend_path)]
    if payload is not None:
        arguments.append(payload if isinstance(payload, str) else json.dumps(payload))
    if placed_folder is not None:
        arguments.append(str(placed_folder))
    # The launcher's own command line: no --python-exit-code, the run script sets the code.
    return run_blender(arguments, python_exit_code=False)


def exported_take(folder, name="take", frames=40):
    """The fixture written into `folder` and exported without model files: (recording, its
    .blend path, the export run)."""
    recording = write_synthetic_recording(Path(folder), name=name, frames=frames)
    blend_path = recording.path / f"{name}.blend"
    return recording, blend_path, export(recording.path, blend_path,
                                         {"export_3d_model": {"formats": []}})


def summary(output):
    lines = output.splitlines()
    start = lines.index("Summary of stage times:")
    return lines[start + 1:start + 21]


class ExportOfAFlaggedRecordingTest(unittest.TestCase):
    """The fixture with a ground-plane flag, a dot in its name and three videos."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="walk.slow",
                                                  frames=40, videos=3, calibration="applied")
        cls.blend_path = cls.recording.path / "walk.slow.blend"
        payload = {"export_3d_model": {"formats": ["fbx"]},
                   "add_rig": {"rest_pose": "apose", "bogus": 1},
                   "motion_cleanup": {"apply_foot_locking": False}}
        cls.export_run = export(cls.recording.path, cls.blend_path, payload)
        cls.output = cls.export_run.stdout
        report_path = Path(cls.tmp.name) / "report.json"
        cls.inspection = run_blender([str(cls.blend_path), "--python",
                                      str(TESTS_FOLDER / "in_blender" / "inspect_blend.py"), "--",
                                      str(report_path)])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_run_ends_well_and_prints_its_summary(self):
        self.assertEqual(self.export_run.returncode, 0, self.output)
        self.assertIn("Ignoring unknown AddRig option(s): ['bogus']", self.output)
        self.assertIn("rest_pose='apose'", self.output)
        self.assertIn("Imported wexo_run_as_main_function from: quiltra_blender_addon",
                      self.output)
        self.assertIn("Set start frame to 0 and end frame to 39", self.output)
        self.assertIn("Set scene framerate to 29.970 fps (fps=30, fps_base=1.001001)",
                      self.output)
        self.assertIn("Finished creating keyframed empties: ['body', 'hands', 'other']",
                      self.output)
        # The interface is not registered in this run: reported, and the file is still saved.
        self.assertIn("'Scene' object has no attribute 'quiltra_properties'", self.output)
        self.assertIn(f"Saved .blend file to: {self.blend_path}", self.output)
        self.assertRegex(self.output, r"Done!!!\n(.*\n)*\nDone!\n")
        self.assertGreater(self.blend_path.stat().st_size, 0)

        lines = summary(self.output)
        self.assertEqual([line.split(":")[0] for line in lines[:19]], STAGES)
        built = {"load_quiltra_data", "calculate_virtual_trajectories",
                 "put_data_in_inertial_reference_frame", "enforce_rigid_bones", "fix_hand_data",
                 "calculate_joint_angles", "save_data_to_disk", "create_empties", "add_rig",
                 "save_bone_and_joint_data_from_rig", "attach_rigid_body_mesh_to_rig",
                 "attach_tamsel_mesh_to_rig", "create_center_of_mass_mesh", "add_videos",
                 "add_capture_cameras", "apply_foot_locking",
                 "limit_hand_markers_range_of_motion", "setup_scene", "export_3d_model"}
        for stage, line in zip(STAGES, lines):
            if stage in built:
                self.assertRegex(line, rf"^{stage}: \d+\.\d{{3}} seconds$")
            else:
                self.assertEqual(line, f"{stage}: not yet available")
        # The flag skips ground alignment; its time still shows.
        self.assertEqual(lines[2], "put_data_in_inertial_reference_frame: 0.000 seconds")
        self.assertRegex(lines[19], r"^Total time: \d+\.\d{3} seconds$")

    def test_saved_data_is_written(self):
        saved = self.recording.path / "saved_data"
        names = json.loads((saved / "info" / "trajectory_names.json").read_text())
        self.assertEqual(names["body"][-2:], ["right_hand_middle", "left_hand_middle"])
        with np.load(saved / "info" / "quiltra_data_handler.npz", allow_pickle=False) as archive:
            self.assertTrue(archive.files)
        self.assertEqual(np.load(saved / "npy" / "all_frame_name_xyz.npy").shape, (40, 560, 3))
        metadata = json.loads((saved / "info" / "metadata.json").read_text())
        self.assertEqual(list(metadata), ["recording_path", "data_paths", "bone_data",
                                          "body_dimensions", "skeleton_hierarchy"])

    def test_the_reopened_scene(self):
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout)
        report = self.report
        frames = self.recording.frames
        self.assertEqual((report["frame_start"], report["frame_end"]), (0, frames - 1))
        self.assertEqual(report["fps"], 30)
        self.assertAlmostEqual(report["fps_base"], 1.001001, places=6)

        objects = report["objects"]
        origin = "walk.slow_origin"
        for name, parent, display in [(origin, None, "ARROWS"),
                                      ("empties_parent", origin, "PLAIN_AXES"),
                                      ("rigid_body_meshes_parent", origin, "CUBE"),
                                      ("videos_parent", origin, "IMAGE"),
                                      ("center_of_mass", origin, "ARROWS")]:
            self.assertEqual((objects[name]["parent"], objects[name]["display"]),
                             (parent, display), name)
        hidden = {name for name, entry in objects.items() if entry["hidden"]}
        self.assertEqual(hidden, {"empties_parent", "rigid_body_meshes_parent",
                                  "center_of_mass", "capture_cameras_parent"})
        self.assertEqual(objects["ground_plane"]["type"], "MESH")
        self.assertNotIn("Cube", objects)

        self.assertEqual((objects["walk.slow_rig"]["type"], objects["walk.slow_rig"]["parent"]),
                         ("ARMATURE", origin))
        keyed = {name: entry for name, entry in objects.items()
                 if "frames" in entry and entry["type"] == "EMPTY"}
        self.assertEqual(len(keyed), 39 + 21 + 21 + 1)
        for name, entry in keyed.items():
            self.assertEqual(entry["frames"], list(range(frames)), name)
            self.assertEqual(entry["action"], f"{name}_Action")
            self.assertEqual(len(entry["values"]), 3)

        def keyed_xyz(name):
            return np.array(keyed[name]["values"]).T

        # Markers are keyed as the cleaned data saved beside the scene holds them.
        saved = self.recording.path / "saved_data" / "npy"
        body = np.load(saved / "body_frame_name_xyz.npy")
        right_hand = np.load(saved / "right_hand_frame_name_xyz.npy")

        def expected_xyz(name, array, index):
            return array[:, index, :]

        body_names = MEDIAPIPE_BODY_NAMES
        # A marker without gaps is keyed as saved (32-bit keys).
        np.testing.assert_allclose(keyed_xyz("left_knee"),
                                   expected_xyz("left_knee", body, body_names.index("left_knee")),
                                   atol=1e-6)
        # The flag skips ground alignment: a marker no clean-up touches keeps its coordinates.
        np.testing.assert_allclose(keyed_xyz("center_of_mass"),
                                   self.recording.center_of_mass_mm[:, 0, :] / 1000.0, atol=1e-6)
        # Leading gaps take the first value, trailing gaps hold the last one.
        nose = expected_xyz("nose", body, 0)
        filled = nose.copy()
        filled[:2] = nose[2]
        filled[-2:] = nose[-3]
        np.testing.assert_allclose(keyed_xyz("nose"), filled, atol=1e-6)
        # An inner gap holds the value before it.
        elbow = expected_xyz("left_elbow", body, body_names.index("left_elbow"))
        gap = slice(frames // 4, frames // 4 + 3)
        filled = elbow.copy()
        filled[gap] = elbow[frames // 4 - 1]
        np.testing.assert_allclose(keyed_xyz("left_elbow"), filled, atol=1e-6)
        # Missing throughout: zeros for a body marker, the body wrist for a hand marker.
        np.testing.assert_array_equal(keyed_xyz("right_eye_outer"), np.zeros((frames, 3)))
        left_wrist = expected_xyz("left_wrist", body, body_names.index("left_wrist"))
        right_wrist = expected_xyz("right_wrist", body, body_names.index("right_wrist"))
        for name in ("left_hand_wrist", "left_hand_thumb_tip", "left_hand_pinky_tip"):
            np.testing.assert_allclose(keyed_xyz(name), left_wrist, atol=1e-6)
        np.testing.assert_allclose(keyed_xyz("right_hand_pinky_tip"), right_wrist, atol=1e-6)
        np.testing.assert_allclose(keyed_xyz("right_hand_thumb_tip"), right_hand[:, 4, :],
                                   atol=1e-6)
        # The figure steps: the right foot moves forward (-y) and lifts while it steps.
        foot = keyed_xyz("right_foot_index")
        self.assertLess(foot[-1, 1], foot[0, 1] - 0.25)
        self.assertGreater(foot[:, 2].max(), foot[0, 2] + 0.02)


class ExportOfAPlainRecordingTest(unittest.TestCase):
    """No calibration, no timestamps, legacy hand files, no model formats, foot locking on, and
    a .blend path relative to the working folder."""

    def test_fallbacks_and_skips(self):
        with tempfile.TemporaryDirectory() as folder:
            recording = write_synthetic_recording(Path(folder), name="plain", frames=12,
                                                  framerate=None, calibration="none",
                                                  legacy_hand_names=True)
            blend_path = Path(folder) / "out" / "plain.blend"
            blend_path.parent.mkdir()
            run = export(recording.path, os.path.relpath(blend_path),
                         {"export_3d_model": {"formats": []},
                          "motion_cleanup": {"apply_foot_locking": True}})
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertGreater(blend_path.stat().st_size, 0)
            self.assertTrue((blend_path.parent / "saved_data"
                             / "plain_bone_and_joint_data.csv").is_file())
        output = run.stdout
        self.assertIn(f"Saved .blend file to: {blend_path}\n", output)
        self.assertIn("Could not determine recording framerate; falling back to 30.0 fps. "
                      "Exported timing and velocity-based smoothing may be incorrect.", output)
        self.assertIn("No 3D model formats selected - skipping 3D model export.", output)
        self.assertIn("Limit hand markers range of motion disabled - skipping motion cleanup.",
                      output)
        lines = summary(output)
        self.assertRegex(lines[2], r"^put_data_in_inertial_reference_frame: \d+\.\d{3} seconds$")
        self.assertIn("Applying foot locking...", output)
        self.assertRegex(lines[15], r"^apply_foot_locking: \d+\.\d{3} seconds$")
        self.assertRegex(lines[18], r"^export_3d_model: \d+\.\d{3} seconds$")


class FailingRunsTest(unittest.TestCase):
    def test_a_failed_export_ends_blender_with_code_1_and_saves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            blend_path = Path(folder) / "missing.blend"
            run = export(Path(folder) / "missing", blend_path, "[1]")
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertFalse(blend_path.exists())
        self.assertIn("Could not apply Blender export config [1] (", run.stdout)
        self.assertIn("); using addon defaults", run.stdout)
        self.assertIn("\n!!! Blender export script FAILED with exception:\n", run.stdout)
        self.assertIn("FileNotFoundError", run.stdout)
        self.assertNotIn("Done!!!", run.stdout)

    def test_the_entry_run_as_a_script(self):
        entry = ADDON_FOLDER / "quiltra_blender_addon" / "__init__.py"
        with tempfile.TemporaryDirectory() as folder:
            recording = write_synthetic_recording(Path(folder), name="direct", frames=4)
            blend_path = Path(folder) / "direct.blend"
            missing = Path(folder) / "missing"
            runs = [run_blender(["--python", str(entry), "--", str(path), str(blend_path)],
                                python_exit_code=False)
                    for path in (missing, recording.path)]
            self.assertGreater(blend_path.stat().st_size, 0)
        for run in runs:
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertIn("LoadING QUILTRA BLENDER ADDON...", run.stdout)
        self.assertIn(f"Recording path {missing} does not exist!", runs[0].stdout)
        self.assertIn(f"{entry}: \n\n GOT ERROR \n\n Recording path", runs[0].stdout)
        self.assertIn(f"Running {entry} with recording_path={recording.path}", runs[1].stdout)
        self.assertIn("Done!!!", runs[1].stdout)

# Prints, as one JSON line, every file path of the open scene and every text property of its
# objects.
PRINT_SCENE_PATHS = """
import bpy, json
paths = [block.filepath for collection in (bpy.data.images, bpy.data.movieclips)
         for block in collection if block.filepath]
texts = [value for obj in bpy.data.objects for value in obj.values() if isinstance(value, str)]
print("SCENE_PATHS " + json.dumps({"paths": paths, "texts": texts}))
"""


class ExportFromAStagedCopyTest(unittest.TestCase):
    """The server exports from a staged copy of the recording and places the files afterwards:
    the scene and the saved data name the recording folder, not the copy."""

    def test_the_scene_and_the_saved_data_name_the_placed_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            recording = write_synthetic_recording(Path(folder) / "staging", name="take",
                                                  frames=20, videos=2)
            placed = Path(folder) / "library" / "take"
            blend_path = recording.path / "take.blend"
            run = export(recording.path, blend_path, {"export_3d_model": {"formats": []}},
                         placed)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertIn(f"Paths of {recording.path} now name {placed}", run.stdout)
            # Saved twice (and again over an earlier scene): no backup beside the scene.
            again = export(recording.path, blend_path, {"export_3d_model": {"formats": []}},
                           placed)
            self.assertEqual(again.returncode, 0, again.stdout)
            self.assertEqual(sorted(path.name for path in recording.path.glob("*.blend*")),
                             ["take.blend"])
            probe = run_blender([str(blend_path), "--python-expr", PRINT_SCENE_PATHS])
            self.assertEqual(probe.returncode, 0, probe.stdout)
            line = next(line for line in probe.stdout.splitlines()
                        if line.startswith("SCENE_PATHS "))
            scene = json.loads(line[len("SCENE_PATHS "):])
            metadata = json.loads(
                (recording.path / "saved_data" / "info" / "metadata.json").read_text())
        self.assertTrue(scene["paths"], "the scene holds no video")
        for path in scene["paths"] + scene["texts"] + [metadata["recording_path"]]:
            self.assertNotIn(str(recording.path), path)
        # Relative to the scene's folder, or in the placed one.
        self.assertTrue(all(path.startswith(("//", str(placed))) for path in scene["paths"]),
                        scene["paths"])
        self.assertIn(str(placed), scene["texts"])
        self.assertEqual(metadata["recording_path"], str(placed))


if __name__ == "__main__":
    unittest.main()
