import tempfile
import unittest
from pathlib import Path

import numpy as np

from fixtures.synthetic_recording import write_calibration_toml, write_synthetic_recording
from printed_output import quietly
from quiltra_blender_addon.data_models.recording_data.quiltra_data import (
    QuiltraComponentData, QuiltraData, QuiltraDataPaths, get_hand_file_with_fallback)
from quiltra_blender_addon.data_models.recording_data.recording_framerate import (
    get_recording_framerate)
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES, MediapipeTrajectoryNames, get_media_pipe_virtual_trajectory_definition)
from quiltra_blender_addon.data_models.recording_data.virtual_trajectories import (
    calculate_virtual_trajectories)


class RecordingLoadTest(unittest.TestCase):
    def setUp(self):
        context = tempfile.TemporaryDirectory()
        self.addCleanup(context.cleanup)
        self.tmp = Path(context.name)

    def test_arrays_load_in_metres_with_names(self):
        recording = write_synthetic_recording(self.tmp, frames=12, gaps=False)
        body = np.load(recording.path / "output_data" / "mediapipe_body_3d_xyz.npy")
        body[0, 0, :] = (1500.0, -250.0, 0.0)
        body[1, 0, :] = (np.inf, -np.inf, np.nan)  # values that are not finite are missing
        np.save(recording.path / "output_data" / "mediapipe_body_3d_xyz.npy", body)

        data, printed = quietly(QuiltraData.from_recording_path, recording.path)
        np.testing.assert_array_equal(data.body.data[0, 0], [1.5, -0.25, 0.0])
        self.assertTrue(np.isnan(data.body.data[1, 0]).all())
        self.assertTrue(np.isfinite(np.nan_to_num(data.body.data, nan=0.0)).all())
        np.testing.assert_allclose(data.hands["left"].data, recording.left_hand_mm / 1000)
        self.assertEqual(data.body.trajectory_names, MEDIAPIPE_BODY_NAMES)
        self.assertEqual(data.hands["right"].name, "right_hand")
        self.assertEqual(data.hands["right"].trajectory_names[0], "right_hand_wrist")
        self.assertEqual(data.face.data.shape, (12, 478, 3))
        self.assertEqual(data.body.data_dimensions, ["frame", "marker", "xyz"])
        center_of_mass = data.other["center_of_mass"]
        self.assertEqual((center_of_mass.data_source, center_of_mass.trajectory_names),
                         ("quiltra", ["center_of_mass"]))
        self.assertEqual(data.metadata["recording_path"], recording.path)
        self.assertEqual(set(data.metadata["data_paths"]),
                         {"body_npy", "right_hand_npy", "left_hand_npy", "face_npy",
                          "center_of_mass_npy", "segment_centers_of_mass_npy",
                          "calibration_toml"})
        self.assertIn("Loading data from paths QuiltraDataPaths(body_npy=", printed)
        self.assertIn("body_stats:\n    shape: [12, 37, 3]", str(data))

    def test_legacy_hand_file_names_load_like_current_ones(self):
        current = write_synthetic_recording(self.tmp, name="current", frames=5)
        legacy = write_synthetic_recording(self.tmp, name="legacy", frames=5,
                                           legacy_hand_names=True)
        self.assertFalse((legacy.path / "output_data" / "mediapipe_right_hand_3d_xyz.npy").exists())
        current_data, _ = quietly(QuiltraData.from_recording_path, current.path)
        legacy_data, _ = quietly(QuiltraData.from_recording_path, legacy.path)
        for side in ("right", "left"):
            np.testing.assert_array_equal(legacy_data.hands[side].data,
                                          current_data.hands[side].data)
        self.assertTrue(legacy_data.metadata["data_paths"]["right_hand_npy"].endswith(
            "mediapipe_right_hand_right_hand.npy"))

    def test_missing_hand_files_fail_naming_both_names(self):
        recording = write_synthetic_recording(self.tmp, frames=5)
        (recording.path / "output_data" / "mediapipe_left_hand_3d_xyz.npy").unlink()
        with self.assertRaises(FileNotFoundError) as caught:
            get_hand_file_with_fallback(recording.path / "output_data",
                                        "mediapipe_left_hand_3d_xyz.npy",
                                        "mediapipe_left_hand_left_hand.npy")
        self.assertRegex(str(caught.exception),
                         r"^Neither .*mediapipe_left_hand_3d_xyz\.npy nor "
                         r".*mediapipe_left_hand_left_hand\.npy exist$")

    def test_missing_files_that_are_read_stop_the_load_and_the_unread_one_does_not(self):
        recording = write_synthetic_recording(self.tmp, frames=5)
        output_data = recording.path / "output_data"
        (output_data / "mediapipe_body_segment_center_of_mass.npy").unlink()
        data, _ = quietly(QuiltraData.from_recording_path, recording.path)
        self.assertIsNone(data.metadata["data_paths"]["segment_centers_of_mass_npy"])

        (output_data / "mediapipe_face_3d_xyz.npy").unlink()
        with self.assertRaises(FileNotFoundError) as caught:
            quietly(QuiltraDataPaths.from_recording_folder, recording.path)
        self.assertEqual(str(caught.exception),
                         f"Path {output_data / 'mediapipe_face_3d_xyz.npy'} does not exist")

    def test_ground_plane_flag_variants(self):
        cases = [("applied", True), ("legacy", True), ("not_applied", False), ("absent", False),
                 ("none", False)]
        for index, (variant, expected) in enumerate(cases):
            with self.subTest(variant=variant):
                recording = write_synthetic_recording(self.tmp, name=f"rec{index}", frames=3,
                                                      calibration=variant)
                data, _ = quietly(QuiltraData.from_recording_path, recording.path)
                self.assertIs(data.groundplane_calibration, expected)

    def test_the_new_ground_plane_key_wins_over_the_legacy_one(self):
        recording = write_synthetic_recording(self.tmp, frames=3, calibration="none")
        path = recording.path / "take_camera_calibration.toml"
        write_calibration_toml(path, ["0"], "not_applied")
        path.write_text(path.read_text() + "groundplane_calibration = true\n")
        data, _ = quietly(QuiltraData.from_recording_path, recording.path)
        self.assertFalse(data.groundplane_calibration)

    def test_only_calibration_files_directly_in_the_folder_count(self):
        recording = write_synthetic_recording(self.tmp, frames=3, calibration="none")
        (recording.path / "sub").mkdir()
        write_calibration_toml(recording.path / "sub" / "x_calibration.toml", ["0"], "applied")
        paths, _ = quietly(QuiltraDataPaths.from_recording_folder, recording.path)
        self.assertIsNone(paths.calibration_toml)


class NameTableTest(unittest.TestCase):
    def test_face_marker_counts(self):
        cases = [(478, ""), (136, ""), (200, "WARNING - unexpected number of mediapipe face "
                                             "markers: 200")]
        for count, warning in cases:
            with self.subTest(count=count):
                names, printed = quietly(MediapipeTrajectoryNames, num_face_markers=count)
                self.assertEqual(len(names.face), count)
                self.assertEqual(names.face[:6], ["face_right_eye", "face_left_eye", "nose_tip",
                                                  "mouth_center", "right_ear_tragion",
                                                  "left_ear_tragion"])
                self.assertEqual(names.face[6], "face_6")
                self.assertEqual(names.face[-1], f"face_{count - 1}")
                self.assertIn(warning, printed)
                if not warning:
                    self.assertEqual(printed, "")

    def test_lists_are_fixed_and_disjoint(self):
        names = MediapipeTrajectoryNames(body=["ignored"], num_face_markers=478)
        self.assertEqual(len(names.body), 37)
        self.assertEqual(names.body[-4:], ["head_center", "neck_center", "trunk_center",
                                           "hips_center"])
        self.assertEqual(names.left_hand[-1], "left_hand_pinky_tip")
        everything = names.body + names.right_hand + names.left_hand + names.face
        self.assertEqual(len(everything), len(set(everything)))

    def test_component_shape_checks(self):
        _, printed = quietly(QuiltraComponentData, name="body", data=np.zeros((2, 3, 3)),
                             data_source="mediapipe", trajectory_names=["a", "b"])
        self.assertIn("WARNING - - Data frame shape (2, 3, 3) does not match trajectory names "
                      "length 2", printed)
        single = QuiltraComponentData(name="c", data=[[1, 2, 3]], data_source="quiltra",
                                      trajectory_names=["c"])
        self.assertEqual(single.data_dimensions, ["frame", "xyz"])
        with self.assertRaises(ValueError):
            QuiltraComponentData(name="c", data=np.zeros((2, 3)), data_source="quiltra",
                                 trajectory_names=["a", "b"])

    def test_only_mediapipe_is_a_known_source(self):
        with self.assertRaises(NotImplementedError):
            QuiltraData.from_data(np.zeros((1, 37, 3)), np.zeros((1, 21, 3)),
                                  np.zeros((1, 21, 3)), np.zeros((1, 478, 3)),
                                  data_source="rtmpose")


class VirtualMarkerTest(unittest.TestCase):
    def test_only_the_hand_middles_are_new_and_they_are_midpoints(self):
        rng = np.random.default_rng(3)
        body = rng.normal(size=(6, 37, 3))
        body[2, MEDIAPIPE_BODY_NAMES.index("right_index"), 1] = np.nan
        virtual, printed = quietly(calculate_virtual_trajectories, body, MEDIAPIPE_BODY_NAMES)
        self.assertEqual(list(virtual), ["right_hand_middle", "left_hand_middle"])
        self.assertEqual(printed, "Creating virtual markers...\n")
        for side in ("right", "left"):
            expected = 0.5 * (body[:, MEDIAPIPE_BODY_NAMES.index(f"{side}_index")]
                              + body[:, MEDIAPIPE_BODY_NAMES.index(f"{side}_pinky")])
            self.assertEqual(virtual[f"{side}_hand_middle"].shape, (6, 3))
            np.testing.assert_allclose(virtual[f"{side}_hand_middle"], expected, rtol=1e-6)
        self.assertTrue(np.isnan(virtual["right_hand_middle"][2, 1]))
        self.assertFalse(np.isnan(virtual["right_hand_middle"][2, 0]))

    def test_the_table_is_handed_out_as_a_copy(self):
        table = get_media_pipe_virtual_trajectory_definition()
        table["head_center"]["marker_weights"][0] = 9
        self.assertEqual(get_media_pipe_virtual_trajectory_definition()["head_center"]
                         ["marker_weights"], [0.5, 0.5])

    def test_a_missing_component_marker_fails(self):
        names = [n for n in MEDIAPIPE_BODY_NAMES if n != "left_pinky"]
        with self.assertRaises(ValueError) as caught:
            quietly(calculate_virtual_trajectories, np.zeros((2, 36, 3)), names)
        self.assertEqual(str(caught.exception),
                         "Trajectory left_pinky not found in trajectory names list")


class FramerateTest(unittest.TestCase):
    HEADER = ("multiframe_number,timestamp.from_recording_start.sec,timestamp.perf_counter_ns.ns,"
              "timestamp.utc.seconds,timestamp.local.iso8601,from_previous.frame_duration.ms\n")

    def setUp(self):
        context = tempfile.TemporaryDirectory()
        self.addCleanup(context.cleanup)
        self.recording = Path(context.name) / "take"
        self.timestamps = self.recording / "synchronized_videos" / "timestamps"
        self.timestamps.mkdir(parents=True)

    def write_table(self, path, durations, header=HEADER):
        path.parent.mkdir(parents=True, exist_ok=True)
        rows = [f"{i},0,0,0,x,{d}" for i, d in enumerate(durations)]
        path.write_text(header + "\n".join(rows) + "\n")

    def framerate(self):
        return quietly(get_recording_framerate, self.recording)

    def test_rates_from_the_multiframe_table(self):
        cases = [
            ("all 40 ms", ["nan"] + ["40"] * 12, 25.0, "Derived recording framerate: 25.000 fps "
                                                       "(from take_timestamps.csv)"),
            ("nine durations are too few", ["nan"] + ["40"] * 9, None,
             "Could not read usable frame durations"),
            ("2000 fps is implausible", ["0.5"] * 12, None,
             "Derived implausible framerate 2000.00 fps"),
            ("unparsable and non-positive values are skipped",
             ["nan", "", "abc", "0", "-3"] + ["50"] * 10, 20.0, "20.000 fps"),
            ("even count takes the middle mean", ["30"] * 5 + ["50"] * 5, 25.0, "25.000 fps"),
        ]
        for label, durations, expected, line in cases:
            with self.subTest(label):
                self.write_table(self.timestamps / "take_timestamps.csv", durations)
                rate, printed = self.framerate()
                self.assertEqual(rate, expected)
                self.assertIn(line, printed)

    def test_no_table_or_no_duration_column(self):
        rate, printed = self.framerate()
        self.assertIsNone(rate)
        self.assertEqual(printed, f"No timestamps CSV found under {self.recording}; cannot "
                                  "determine framerate\n")
        self.write_table(self.timestamps / "take_timestamps.csv", ["40"] * 12,
                         header="a,b,c,d,e,f\n")
        self.assertIsNone(self.framerate()[0])
        (self.timestamps / "take_timestamps.csv").write_text("")
        self.assertIsNone(self.framerate()[0])  # empty files are passed over

    def test_the_multiframe_table_wins_and_per_camera_tables_are_the_fallback(self):
        per_camera = self.timestamps / "camera_timestamps"
        self.write_table(per_camera / "take.camera1.timestamps.csv", ["20"] * 12)
        self.write_table(per_camera / "take.camera0.timestamps.csv", ["10"] * 12)
        self.assertEqual(self.framerate()[0], 100.0)  # first in path order
        self.write_table(self.timestamps / "take_timestamps.csv", ["40"] * 12)
        self.assertEqual(self.framerate()[0], 25.0)

    def test_the_fixture_recording_runs_at_29_97(self):
        recording = write_synthetic_recording(self.recording.parent, name="fixture", frames=30)
        self.assertAlmostEqual(quietly(get_recording_framerate, recording.path)[0], 29.97,
                               places=9)


if __name__ == "__main__":
    unittest.main()
