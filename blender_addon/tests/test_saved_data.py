import json
import tempfile
import unittest
from pathlib import Path

import numpy as np

from fixtures.synthetic_recording import write_synthetic_recording
from printed_output import quietly
from quiltra_blender_addon.data_handler.handler_singleton import load_quiltra_data
from quiltra_blender_addon.data_handler.quiltra_data_handler import QuiltraDataHandler
from quiltra_blender_addon.data_handler.quiltra_data_saver import QuiltraDataSaver


class SavedDataTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        recording = write_synthetic_recording(Path(cls.tmp.name), frames=6)
        cls.recording_path = recording.path
        cls.handler, _ = quietly(load_quiltra_data, recording.path)
        quietly(cls.handler.calculate_virtual_trajectories)
        quietly(cls.handler.add_metadata, {"rotation_matrix": np.eye(3),
                                  "original_origin_reference": np.array([np.nan, np.inf, 1.0]),
                                  "bone_data": {"femur": {"median": np.float64(0.4),
                                                          "lengths": np.array([0.4, 0.41])}}})
        _, cls.printed = quietly(QuiltraDataSaver(cls.handler).save, recording.path)
        cls.saved = recording.path / "saved_data"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_layout_and_progress_lines(self):
        expected = ["_QUILTRA_DATA_README.md", "all_trajectories.csv",
                    "csv/body_trajectories.csv", "csv/center_of_mass_trajectories.csv",
                    "csv/face_trajectories.csv", "csv/left_hand_trajectories.csv",
                    "csv/right_hand_trajectories.csv", "info/metadata.json",
                    "info/quiltra_data_handler.json", "info/quiltra_data_handler.npz",
                    "info/trajectory_names.json", "npy/all_frame_name_xyz.npy",
                    "npy/body_frame_name_xyz.npy", "npy/center_of_mass_frame_name_xyz.npy",
                    "npy/face_frame_name_xyz.npy", "npy/left_hand_frame_name_xyz.npy",
                    "npy/right_hand_frame_name_xyz.npy"]
        found = sorted(str(p.relative_to(self.saved)) for p in self.saved.rglob("*")
                       if p.is_file())
        self.assertEqual(found, expected)
        self.assertTrue(self.printed.startswith(f"Saving quiltra data to {self.saved}\n"))
        self.assertTrue(self.printed.endswith(f"Saved quiltra data to {self.saved}\n"))
        self.assertIn(f"Saved center_of_mass_frame_name_xyz to "
                      f"{self.saved / 'csv' / 'center_of_mass_trajectories.csv'}", self.printed)
        readme = (self.saved / "_QUILTRA_DATA_README.md").read_text(encoding="utf-8")
        self.assertTrue(readme.startswith("# Quiltra Data\n"))
        self.assertIn('"nose" is index 0', readme)

    def test_arrays_read_back_with_numpy(self):
        all_markers = np.load(self.saved / "npy" / "all_frame_name_xyz.npy", allow_pickle=False)
        self.assertEqual(all_markers.shape, (6, 560, 3))
        self.assertEqual(all_markers.dtype, np.float64)
        body = np.load(self.saved / "npy" / "body_frame_name_xyz.npy", allow_pickle=False)
        np.testing.assert_array_equal(body, self.handler.body_frame_name_xyz)
        np.testing.assert_array_equal(all_markers[:, :39], body)

    def test_names_and_metadata_json(self):
        names = json.loads((self.saved / "info" / "trajectory_names.json").read_text())
        self.assertEqual(list(names), ["body", "right_hand", "left_hand", "face", "other"])
        self.assertEqual(names["other"], {"center_of_mass": ["center_of_mass"]})
        self.assertEqual(len(names["body"]), 39)
        text = (self.saved / "info" / "metadata.json").read_text()
        self.assertIn("NaN", text)
        self.assertIn("Infinity", text)
        metadata = json.loads(text)
        self.assertEqual(metadata["recording_path"], str(self.recording_path))
        self.assertEqual(metadata["rotation_matrix"], np.eye(3).tolist())
        self.assertEqual(metadata["bone_data"]["femur"]["lengths"], [0.4, 0.41])
        # The conversion is made on the handler's own metadata, top level and one level down.
        self.assertIsInstance(self.handler.metadata["rotation_matrix"], list)
        self.assertIsInstance(self.handler.metadata["data_paths"], dict)

    def test_csv_tables(self):
        lines = (self.saved / "csv" / "center_of_mass_trajectories.csv").read_text().splitlines()
        self.assertEqual(lines[0], "# center_of_mass_x, center_of_mass_y, center_of_mass_z,")
        self.assertEqual(len(lines), 7)
        body_lines = (self.saved / "csv" / "body_trajectories.csv").read_text().splitlines()
        self.assertTrue(body_lines[0].startswith("# nose_x, nose_y, nose_z,left_eye_inner_x, "))
        self.assertEqual(body_lines[1].split(",")[0], "nan")  # the nose gap of the fixture
        table = np.genfromtxt(self.saved / "all_trajectories.csv", delimiter=",",
                              comments="#")
        expected = self.handler.all_frame_name_xyz.reshape(6, -1)
        np.testing.assert_array_equal(np.isnan(table), np.isnan(expected))
        np.testing.assert_array_equal(table[~np.isnan(table)], expected[~np.isnan(expected)])
        header = (self.saved / "all_trajectories.csv").read_text().splitlines()[0]
        self.assertTrue(header.endswith("center_of_mass_x, center_of_mass_y, center_of_mass_z,"))
        self.assertEqual(header.count("_x, "), 560)

    def test_handler_snapshot_needs_no_code_to_load_and_reads_back(self):
        # allow_pickle=False refuses any member that would need code to load.
        with np.load(self.saved / "info" / "quiltra_data_handler.npz",
                     allow_pickle=False) as archive:
            self.assertGreater(len([archive[key] for key in archive.files]), 10)
        json.loads((self.saved / "info" / "quiltra_data_handler.json").read_text())
        restored, _ = quietly(QuiltraDataHandler.from_snapshot, self.saved / "info")
        np.testing.assert_array_equal(restored.all_frame_name_xyz,
                                      self.handler.all_frame_name_xyz)
        self.assertEqual(restored.body_names, self.handler.body_names)
        self.assertEqual(list(restored.intermediate_stages),
                         ["original_from_file", "added_virtual_trajectories"])
        original = restored.intermediate_stages["original_from_file"]
        self.assertEqual(original.body.data.shape, (6, 37, 3))
        self.assertTrue(restored.quiltra_data.groundplane_calibration)
        np.testing.assert_array_equal(restored.metadata["bone_data"]["femur"]["lengths"],
                                      [0.4, 0.41])


if __name__ == "__main__":
    unittest.main()
