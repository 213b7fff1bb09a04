"""Headless export of a recording without a ground-plane flag: clean-up stages, then reopened."""

import csv
import json
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from test_run_blender_export import export, summary

CLEANUP_STAGES = ["put_data_in_inertial_reference_frame", "enforce_rigid_bones", "fix_hand_data",
                  "calculate_joint_angles"]


class ExportWithGroundAlignmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="walk", frames=40,
                                                  calibration="not_applied")
        cls.blend_path = cls.recording.path / "walk.blend"
        cls.export_run = export(cls.recording.path, cls.blend_path,
                                {"export_3d_model": {"formats": []}})
        report_path = Path(cls.tmp.name) / "report.json"
        cls.inspection = run_blender([str(cls.blend_path), "--python",
                                      str(TESTS_FOLDER / "in_blender" / "inspect_blend.py"), "--",
                                      str(report_path)])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None
        cls.saved = cls.recording.path / "saved_data"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_clean_up_stages_run_and_are_timed(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout)
        lines = summary(self.export_run.stdout)
        for stage, line in zip(CLEANUP_STAGES, lines[2:6]):
            self.assertRegex(line, rf"^{stage}: \d+\.\d{{3}} seconds$")
        for text in ("Putting quiltra data in inertial reference frame....",
                     "Finished putting quiltra data in inertial reference frame.",
                     "Enforcing rigid bones...", "[updated] Bone Length Statistics:",
                     "Finished fixing hand data!", "Calculating joint angles...",
                     "Marking processing stage calculate_joint_angles"):
            self.assertIn(text, self.export_run.stdout)
        metadata = json.loads((self.saved / "info" / "metadata.json").read_text())
        self.assertEqual(list(metadata)[2:], ["original_origin_reference", "rotation_matrix",
                                              "bone_data", "body_dimensions",
                                              "skeleton_hierarchy"])
        self.assertEqual(metadata["bone_data"]["spine"]["head"], "hips_center")

    def test_joint_angle_files(self):
        output_data = self.recording.path / "output_data"
        with open(output_data / "joint_angles.csv", newline="") as file:
            rows = list(csv.reader(file))
        angles = np.load(output_data / "joint_angles.npy")
        self.assertEqual(len(rows[0]), 23)
        self.assertEqual(rows[0][0], "left_elbow_extension_flexion")
        self.assertEqual(angles.shape, (40, 23))
        values = np.array([[float(cell) for cell in row] for row in rows[1:]])
        np.testing.assert_allclose(values, angles, rtol=0, atol=5e-9)
        # The nose is missing in the first frames: no neck rotation there.
        self.assertEqual(rows[1][14], "nan")

    def test_the_reopened_scene_holds_the_cleaned_markers(self):
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout)
        objects = self.report["objects"]
        body = np.load(self.saved / "npy" / "body_frame_name_xyz.npy")
        nose_saved = body[:, 0, :]
        nose_keyed = np.array(objects["nose"]["values"]).T
        held = np.isfinite(nose_saved).all(axis=1)
        self.assertEqual(held.sum(), 36)
        np.testing.assert_allclose(nose_keyed[held], nose_saved[held], rtol=0, atol=1e-6)
        # Ground alignment moved everything, the centre of mass included.
        center_of_mass = np.load(self.saved / "npy" / "center_of_mass_frame_name_xyz.npy")
        keyed = np.array(objects["center_of_mass"]["values"]).T
        np.testing.assert_allclose(keyed, center_of_mass[:, 0, :], rtol=0, atol=1e-6)
        raw = self.recording.center_of_mass_mm[:, 0, :] / 1000.0
        self.assertGreater(np.abs(keyed - raw).max(), 0.01)


class FailingCleanUpTest(unittest.TestCase):
    def test_bad_markers_end_the_run_before_the_scene_is_saved(self):
        def short_body(recording):
            path = recording.path / "output_data" / "mediapipe_body_3d_xyz.npy"
            np.save(path, np.load(path)[:, :33])

        def feet_on_one_point(recording):
            path = recording.path / "output_data" / "mediapipe_body_3d_xyz.npy"
            body = np.load(path)
            body[:, 29:33] = body[:, 29:30]
            np.save(path, body)

        cases = [
            # Named with its file before any step runs.
            (short_body, "mediapipe_body_3d_xyz.npy holds 33 markers where a body has 37 "
                         "(shape (12, 33, 3))"),
            (feet_on_one_point, "Failed when trying to put quiltra data in inertial reference "
                                "frame: x_hat is not normalized\nTraceback"),
        ]
        for spoil, message in cases:
            with self.subTest(spoil.__name__), tempfile.TemporaryDirectory() as folder:
                recording = write_synthetic_recording(Path(folder), name="bad", frames=12,
                                                      calibration="none")
                spoil(recording)
                blend_path = Path(folder) / "bad.blend"
                run = export(recording.path, blend_path, None)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(message, run.stdout)
                self.assertFalse(blend_path.exists())
                self.assertFalse((recording.path / "saved_data").exists())


if __name__ == "__main__":
    unittest.main()
