import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import numpy as np

from fixtures.synthetic_recording import write_synthetic_recording
from printed_output import quietly
from quiltra_blender_addon.data_handler import handler_singleton
from quiltra_blender_addon.data_handler.quiltra_data_handler import QuiltraDataHandler
from quiltra_blender_addon.data_models.recording_data.quiltra_data import (QuiltraComponentData,
                                                                           QuiltraData)


def make_handler(frames=4, seed=0):
    rng = np.random.default_rng(seed)
    center_of_mass = QuiltraComponentData(name="center_of_mass",
                                          data=rng.normal(size=(frames, 1, 3)),
                                          data_source="quiltra",
                                          trajectory_names=["center_of_mass"])
    data, _ = quietly(QuiltraData.from_data, rng.normal(size=(frames, 37, 3)),
                      rng.normal(size=(frames, 21, 3)), rng.normal(size=(frames, 21, 3)),
                      rng.normal(size=(frames, 478, 3)),
                      other={"center_of_mass": center_of_mass}, metadata={"recording_path": "x"})
    handler, _ = quietly(QuiltraDataHandler, data)
    return handler


class HandlerNamesAndShapesTest(unittest.TestCase):
    def test_counts_and_shapes_after_virtual_markers(self):
        handler = make_handler(frames=5)
        self.assertEqual(handler.number_of_trajectories, 37 + 21 + 21 + 478 + 1)
        _, printed = quietly(handler.calculate_virtual_trajectories)
        self.assertIn("Marking processing stage added_virtual_trajectories", printed)
        self.assertEqual(handler.number_of_body_trajectories, 39)
        self.assertEqual(handler.body_names[-2:], ["right_hand_middle", "left_hand_middle"])
        self.assertEqual(handler.number_of_trajectories, 560)
        self.assertEqual(handler.all_frame_name_xyz.shape, (5, 560, 3))
        self.assertEqual(handler.center_of_mass_trajectory.shape, (5, 1, 3))
        self.assertEqual(list(handler.trajectories)[:2], ["nose", "left_eye_inner"])
        self.assertEqual(len(handler.trajectories), 560)
        self.assertEqual(handler.get_trajectory_names("other"), ["center_of_mass"])
        self.assertEqual(handler.get_trajectory_names("center_of_mass"), ["center_of_mass"])
        with self.assertRaises(ValueError):
            handler.get_trajectory_names("tail")

    def test_trajectories_by_name(self):
        handler = make_handler()
        np.testing.assert_array_equal(handler.get_trajectory("nose"),
                                      handler.body_frame_name_xyz[:, 0, :])
        np.testing.assert_array_equal(handler.get_trajectory("nose_tip"),
                                      handler.face_frame_name_xyz[:, 2, :])
        np.testing.assert_array_equal(handler.get_trajectory("center_of_mass"),
                                      handler.center_of_mass_trajectory[:, 0, :])
        self.assertEqual(list(handler.get_trajectories(["left_hand_wrist", "nose"])),
                         ["left_hand_wrist", "nose"])
        with self.assertRaises(ValueError) as caught:
            handler.get_trajectory("tail_tip")
        self.assertEqual(str(caught.exception), "Trajectory tail_tip not found.")

    def test_unequal_frame_counts_are_refused(self):
        handler = make_handler(frames=4)
        handler.quiltra_data.face.data = handler.face_frame_name_xyz[:3]
        with self.assertRaises(ValueError) as caught:
            handler.number_of_frames
        self.assertEqual(str(caught.exception), "Number of frames do not match: {'body': 4, "
                         "'right_hand': 4, 'left_hand': 4, 'face': 3, 'other': [4]}")

    def test_setting_a_component_requires_its_shape(self):
        handler = make_handler()
        with self.assertRaises(ValueError) as caught:
            handler.right_hand_frame_name_xyz = np.zeros((4, 20, 3))
        self.assertEqual(str(caught.exception), "Shape of new right hand data ((4, 20, 3)) does "
                         "not match shape of old right hand data ((4, 21, 3)).")


class HandlerChangesTest(unittest.TestCase):
    def test_set_trajectory(self):
        handler = make_handler()
        new = np.arange(12.0).reshape(4, 1, 3)
        handler.set_trajectory("left_knee", new)
        np.testing.assert_array_equal(handler.get_trajectory("left_knee"), new[:, 0, :])
        cases = [(np.zeros((3, 3)), "Number of frames (3) does not match number of frames in "
                                    "existing data (4)."),
                 (np.zeros((4, 2)), "Trajectory data should have 3 dimensions. Got 2 instead.")]
        for data, message in cases:
            with self.subTest(message=message), self.assertRaises(ValueError) as caught:
                handler.set_trajectory("left_knee", data)
            self.assertEqual(str(caught.exception), message)

    def test_set_trajectory_on_a_single_frame(self):
        handler = make_handler(frames=1)
        for shape in [(1, 3), (1, 1, 3), (3,)]:
            with self.subTest(shape=shape):
                handler.set_trajectory("nose", np.arange(3.0).reshape(shape) + len(shape))
                np.testing.assert_array_equal(handler.get_trajectory("nose"),
                                              [np.arange(3.0) + len(shape)])
        with self.assertRaises(ValueError) as caught:
            make_handler(frames=2).set_trajectory("nose", np.zeros((1, 3)))
        self.assertEqual(str(caught.exception), "Data should have 2 dimensions. Got (3,) instead.")

    def test_add_trajectory(self):
        handler = make_handler()
        handler.add_trajectory(np.ones((4, 3)), "extra", "right_hand")
        self.assertEqual(handler.right_hand_names[-1], "extra")
        self.assertEqual(handler.right_hand_frame_name_xyz.shape, (4, 22, 3))
        handler.add_trajectory(np.ones((4, 3)), "com2", "other", group_name="center_of_mass")
        self.assertEqual(handler.get_trajectory_names("other"), ["center_of_mass", "com2"])
        before = handler.body_frame_name_xyz.copy()
        for args, message in [((np.ones((3, 3)), "x", "body"), "Number of frames (3)"),
                              ((np.ones((4, 2)), "x", "body"), "Got 2 instead"),
                              ((np.ones((4, 3)), "x", "tail"), "Component type tail not "
                                                                "recognized.")]:
            with self.subTest(message=message), self.assertRaises(ValueError) as caught:
                handler.add_trajectory(*args)
            self.assertIn(message, str(caught.exception))
        np.testing.assert_array_equal(handler.body_frame_name_xyz, before)

    def test_a_marker_added_to_a_short_body_is_named_by_its_column(self):
        handler = make_handler()
        handler.quiltra_data.body.data = handler.body_frame_name_xyz[:, :33, :].copy()
        handler.add_trajectory(np.ones((4, 3)), "right_hand_middle", "body")
        self.assertEqual(handler.body_names[-2:], ["right_foot_index", "right_hand_middle"])
        np.testing.assert_array_equal(handler.get_trajectory("right_hand_middle"), np.ones((4, 3)))
        with self.assertRaises(ValueError):
            handler.get_trajectory("hips_center")

    def test_translate(self):
        handler = make_handler()
        before = handler.all_frame_name_xyz.copy()
        quietly(handler.translate, [1.0, 2.0, 3.0])
        np.testing.assert_allclose(handler.all_frame_name_xyz, before + [1.0, 2.0, 3.0])
        per_frame = np.arange(12.0).reshape(4, 3)
        handler.translate(per_frame, component_name="left_hand")
        np.testing.assert_allclose(handler.left_hand_frame_name_xyz,
                                   before[:, 58:79, :] + [1.0, 2.0, 3.0]
                                   + per_frame[:, np.newaxis, :])
        with self.assertRaises(ValueError) as caught:
            handler.translate(np.zeros((3, 3)))
        self.assertEqual(str(caught.exception),
                         "Number of vectors (3) does not match number of frames (4).")
        snapshot = handler.all_frame_name_xyz.copy()
        handler.translate("sideways")
        np.testing.assert_array_equal(handler.all_frame_name_xyz, snapshot)

    def test_rotate(self):
        handler = make_handler()
        handler.quiltra_data.body.data[0, 1, :] = (1.0, np.nan, 0.0)
        before = handler.all_frame_name_xyz.copy()
        quarter_turn = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
        _, printed = quietly(handler.rotate, quarter_turn)
        self.assertTrue(printed.startswith("Applying rotation matrix"))
        after = handler.all_frame_name_xyz
        np.testing.assert_allclose(after[:, 2:, 0], -before[:, 2:, 1])
        np.testing.assert_allclose(after[:, 2:, 1], before[:, 2:, 0])
        self.assertTrue(np.isnan(after[0, 1, :2]).all())
        with self.assertRaises(ValueError) as caught:
            handler.rotate(np.eye(2))
        self.assertEqual(str(caught.exception),
                         "Rotation matrix must be a 3x3 matrix. Got (2, 2) instead.")


class StagesAndMetadataTest(unittest.TestCase):
    def test_stage_snapshots_are_deep_copies(self):
        handler = make_handler()
        quietly(handler.mark_processing_stage, "cleaned", {"step": 1})
        handler.quiltra_data.body.data[:] = 0.0
        self.assertFalse((handler.intermediate_stages["cleaned"].body.data == 0.0).all())
        self.assertEqual(handler.metadata["step"], 1)
        with self.assertRaises(ValueError) as caught:
            quietly(handler.mark_processing_stage, "cleaned", overwrite=False)
        self.assertEqual(str(caught.exception), "Processing stage cleaned already exists. Set "
                         "overwrite=True to overwrite.")
        quietly(handler.mark_processing_stage, "cleaned")
        self.assertTrue((handler.intermediate_stages["cleaned"].body.data == 0.0).all())
        self.assertEqual(list(handler.intermediate_stages), ["original_from_file", "cleaned"])

    def test_body_dimensions_must_exist(self):
        handler = make_handler()
        with self.assertRaises(ValueError):
            handler.get_body_dimensions()
        quietly(handler.add_metadata, {"body_dimensions": {"total_height": 1.8}})
        self.assertEqual(handler.get_body_dimensions(), {"total_height": 1.8})


class SingletonTest(unittest.TestCase):
    def setUp(self):
        context = tempfile.TemporaryDirectory()
        self.addCleanup(context.cleanup)
        self.tmp = Path(context.name)
        handler_singleton._QUILTRA_DATA_HANDLER = None
        self.addCleanup(setattr, handler_singleton, "_QUILTRA_DATA_HANDLER", None)

    def test_get_or_create_keeps_the_first_handler_and_load_replaces_it(self):
        first = write_synthetic_recording(self.tmp, name="first", frames=3)
        second = write_synthetic_recording(self.tmp, name="second", frames=4)
        kept, _ = quietly(handler_singleton.get_or_create_quiltra_data_handler, first.path)
        again, _ = quietly(handler_singleton.get_or_create_quiltra_data_handler, second.path)
        self.assertIs(again, kept)
        loaded, printed = quietly(handler_singleton.load_quiltra_data, second.path)
        self.assertIsNot(loaded, kept)
        self.assertEqual(loaded.number_of_frames, 4)
        self.assertIn(f"Loaded quiltra_data from {second.path} successfully: \nbody_stats:",
                      printed)
        self.assertIs(handler_singleton.get_or_create_quiltra_data_handler(first.path), loaded)

    def test_a_failed_load_raises(self):
        with self.assertRaises(FileNotFoundError):
            quietly(handler_singleton.load_quiltra_data, self.tmp / "missing")

    def test_test_recording_path_looks_only_at_the_home_folder(self):
        with mock.patch.dict(os.environ, {"HOME": str(self.tmp),
                                          "QUILTRA_BASE_FOLDER": str(self.tmp / "base")}):
            self.assertEqual(handler_singleton.get_test_recording_path(), "")
            sample = self.tmp / "quiltra_data" / "recordings" / "quiltra_sample_data"
            sample.mkdir(parents=True)
            self.assertEqual(handler_singleton.get_test_recording_path(), str(sample))
            (sample.parent / "quiltra_test_data").mkdir()
            self.assertEqual(handler_singleton.get_test_recording_path(),
                             str(sample.parent / "quiltra_test_data"))


if __name__ == "__main__":
    unittest.main()
