"""Anatomy tables, rigid bones, ground alignment and hands to wrists on the 40-frame fixture."""

import math
import unittest

import numpy as np

from fixtures.fixture_handler import fixture_handler
from printed_output import quietly
from quiltra_blender_addon.core_functions.marker_cleanup.bone_statistics import (
    calculate_body_dimensions, calculate_bone_length_statistics, log_bone_statistics)
from quiltra_blender_addon.core_functions.marker_cleanup.fix_hand_data import fix_hand_data
from quiltra_blender_addon.core_functions.marker_cleanup.ground_alignment import (
    FOOT_REFERENCE_MARKERS, estimate_good_frame, put_skeleton_on_ground)
from quiltra_blender_addon.core_functions.marker_cleanup.rigid_bones import (
    enforce_rigid_bodies, translate_trajectory_and_its_children)
from quiltra_blender_addon.data_models.skeleton.bone_definitions import (
    BoneDefinition, get_bone_definitions, is_hand_bone)
from quiltra_blender_addon.data_models.skeleton.mediapipe_hierarchy import (
    get_mediapipe_hierarchy)


def rotation_about(axis, degrees):
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    angle = math.radians(degrees)
    cross = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * cross + (1 - math.cos(angle)) * cross @ cross


class AnatomyTablesTest(unittest.TestCase):
    def test_tables(self):
        bones = get_bone_definitions()
        self.assertEqual(len(bones), 62)
        self.assertEqual(list(bones)[:3], ["pelvis.R", "pelvis.L", "spine"])
        self.assertEqual(list(bones)[-2:], ["heel.02.R", "heel.02.L"])
        hierarchy = get_mediapipe_hierarchy()
        self.assertEqual(len(hierarchy), 48)
        self.assertEqual(list(hierarchy)[:4], ["hips_center", "trunk_center", "neck_center",
                                               "head_center"])
        for name, bone in bones.items():
            self.assertIn(bone.tail, hierarchy[bone.head]["children"], name)
        self.assertEqual(len({bone.tail for bone in bones.values()}), 62)

        cases = [  # bone, x limits, z limits, parent, category
            ("palm.02.R", (-180.0, 180.0), (-1.0, 1.0), "hand.R", "palm"),
            ("palm.02.L", (-20.0, 20.0), (-1.0, 1.0), "hand.L", "palm"),
            ("f_index.02.R", (0.0, 90.0), (-2.0, 2.0), "f_index.01.R", "intermediate_phalanx"),
            ("f_index.02.L", (-90.0, 0.0), (-2.0, 2.0), "f_index.01.L", "intermediate_phalanx"),
            ("thumb.carpal.L", (-180.0, 180.0), (40.0, 80.0), "hand.L", "palm"),
            ("shin.L", (0.0, 0.0), (0.0, 0.0), "thigh.L", ""),
        ]
        for name, x_limits, z_limits, parent, category in cases:
            with self.subTest(bone=name):
                bone = bones[name]
                self.assertEqual((bone.x_rotation_limit_min, bone.x_rotation_limit_max), x_limits)
                self.assertEqual((bone.z_rotation_limit_min, bone.z_rotation_limit_max), z_limits)
                self.assertEqual((bone.parent_bone, bone.category), (parent, category))
        self.assertEqual((bones["palm.04.L"].new_head_metacarpal_ratio,
                          bones["palm.04.L"].angle_offset), (0.3, 25.0))
        self.assertEqual(bones["palm.01.R"].head, "right_hand_wrist")
        self.assertEqual([n for n in bones if is_hand_bone(n)], list(bones)[14:54])

    def test_copies_are_independent(self):
        bones = get_bone_definitions()
        bones["spine"].lengths.append(1.0)
        bones["spine"].median = 2.0
        hierarchy = get_mediapipe_hierarchy()
        hierarchy["hips_center"]["children"].append("tail")
        self.assertEqual((get_bone_definitions()["spine"].lengths,
                          get_bone_definitions()["spine"].median), ([], 0.0))
        self.assertNotIn("tail", get_mediapipe_hierarchy()["hips_center"]["children"])


class BoneStatisticsTest(unittest.TestCase):
    def test_median_and_sample_stdev_per_bone(self):
        rng = np.random.default_rng(1)
        head = rng.normal(size=(9, 3))
        tail = head + rng.normal(size=(9, 3))
        lengths = np.linalg.norm(tail - head, axis=1)
        cases = [  # name, tail positions, expected median, expected stdev
            ("several", tail, np.median(lengths), np.std(lengths, ddof=1)),
            ("one frame", np.where(np.arange(9)[:, None] == 4, tail, np.nan), lengths[4], 0.0),
            ("none", np.full((9, 3), np.nan), math.nan, math.nan),
        ]
        for name, tail_positions, median, stdev in cases:
            with self.subTest(name):
                bones = {"b": BoneDefinition(head="hips_center", tail="t", lengths=[99.0])}
                quietly(calculate_bone_length_statistics,
                        {"hips_center": head, "t": tail_positions}, bones)
                self.assertEqual(len(bones["b"].lengths), 9)
                np.testing.assert_allclose([bones["b"].median, bones["b"].stdev],
                                           [median, stdev], rtol=1e-12)
        with self.assertRaises(ValueError) as caught:
            quietly(calculate_bone_length_statistics, {"hips_center": head},
                    {"b": BoneDefinition(head="hips_center", tail="t")})
        self.assertEqual(str(caught.exception), "Trajectory t not found.")

    def test_printed_table(self):
        bones = {"spine": BoneDefinition("a", "b", median=0.25, stdev=0.0125),
                 "forearm.R": BoneDefinition("a", "b", median=0.0, stdev=0.0),
                 "hand.L": BoneDefinition("a", "b", median=math.nan, stdev=math.nan)}
        _, printed = quietly(log_bone_statistics, bones, "original")
        self.assertEqual(printed.splitlines(), [
            "[original] Bone Length Statistics:",
            "BONE             MEDIAN (cm)   STDEV (cm)       CV (%)",
            "spine                   25.0         1.25          5.0",
            "forearm.R                0.0          0.0          N/A",
            "hand.L                   nan          nan          nan"])

    def test_body_dimensions(self):
        bones = get_bone_definitions()
        for bone in bones.values():
            bone.median = 1.0
        bones["heel.02.L"].median = 2.0
        dimensions = calculate_body_dimensions(bones)
        self.assertAlmostEqual(dimensions["total_height"], (2 * 1.079 + 3) * 1.064, places=12)
        self.assertEqual(dimensions["total_wingspan"], 14.0)
        self.assertAlmostEqual(dimensions["mean_foot_length"], (1.7 + 2.4) / 2, places=12)


class RigidBonesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.handler = fixture_handler(noise_m=0.004)
        # A zero-length bone in one frame stays zero-length.
        thumb_ip = cls.handler.get_trajectory("right_hand_thumb_ip")
        cls.handler.set_trajectory("right_hand_thumb_tip", np.where(
            np.arange(40)[:, None] == 7, thumb_ip, cls.handler.get_trajectory(
                "right_hand_thumb_tip")))
        cls.before = {name: t.copy() for name, t in cls.handler.trajectories.items()}
        _, cls.printed = quietly(enforce_rigid_bodies, cls.handler)
        cls.after = cls.handler.trajectories

    def correction(self, bone_name):
        bone = get_bone_definitions()[bone_name]
        vector = self.before[bone.tail] - self.before[bone.head]
        raw = np.linalg.norm(vector, axis=1)
        median = self.handler.metadata["bone_data"][bone_name].median
        with np.errstate(invalid="ignore", divide="ignore"):
            delta = vector / raw[:, None] * (median - raw)[:, None]
        return np.where(np.isfinite(delta) & (raw[:, None] != 0), delta, 0.0)

    def test_every_measured_bone_keeps_its_median_in_every_frame(self):
        checked = 0
        for name, bone in self.handler.metadata["bone_data"].items():
            raw = np.linalg.norm(self.before[bone.tail] - self.before[bone.head], axis=1)
            new = np.linalg.norm(self.after[bone.tail] - self.after[bone.head], axis=1)
            measured = np.isfinite(raw) & (raw != 0)
            np.testing.assert_allclose(new[measured], bone.median, rtol=0, atol=1e-9,
                                       err_msg=name)
            np.testing.assert_array_equal(np.isnan(new), np.isnan(raw), err_msg=name)
            if measured.any():
                checked += 1
                if not (raw == 0).any():  # a zero-length frame is a length of its own
                    self.assertLess(bone.stdev, 1e-9, name)
        self.assertEqual(checked, 62 - 21)  # the left hand is missing, and one fingertip
        self.assertEqual(np.linalg.norm(self.after["right_hand_thumb_tip"][7]
                                        - self.after["right_hand_thumb_ip"][7]), 0.0)

    def test_a_subtree_moves_by_the_sum_of_its_ancestors_corrections(self):
        spine_to_neck = sum(self.correction(b) for b in ("spine", "spine.001", "neck"))
        np.testing.assert_allclose(self.after["right_eye"] - self.before["right_eye"],
                                   spine_to_neck, atol=1e-12)
        nose_moved = self.after["nose"] - self.before["nose"]
        finite = np.isfinite(nose_moved).all(axis=1)
        np.testing.assert_allclose(nose_moved[finite],
                                   (spine_to_neck + self.correction("head_nose"))[finite],
                                   atol=1e-12)
        self.assertGreater(np.abs(spine_to_neck).max(), 1e-4)
        for name in ("nose_tip", "face_300", "center_of_mass"):
            np.testing.assert_array_equal(self.after[name], self.before[name], err_msg=name)

    def test_the_stage_and_its_metadata(self):
        self.assertIn("Marking processing stage enforced_rigid_bones", self.printed)
        self.assertIn("[updated] Bone Length Statistics:", self.printed)
        metadata = self.handler.metadata
        self.assertEqual(list(metadata["bone_data"]), list(get_bone_definitions()))
        self.assertEqual(metadata["skeleton_hierarchy"], get_mediapipe_hierarchy())
        dimensions = metadata["body_dimensions"]
        self.assertAlmostEqual(dimensions["total_height"], 1.7, delta=0.15)
        self.assertTrue(math.isnan(dimensions["total_wingspan"]))  # no left hand

    def test_one_frame_recording(self):
        handler = fixture_handler(frames=1, gaps=False)
        quietly(enforce_rigid_bodies, handler)
        bones = handler.metadata["bone_data"]
        self.assertEqual({bone.stdev for bone in bones.values()}, {0.0})
        self.assertEqual(bones["spine"].median, bones["spine"].lengths[0])

    def test_a_missing_marker_is_named_and_nothing_changes(self):
        handler = fixture_handler(frames=6)
        handler.quiltra_data.body.data = handler.body_frame_name_xyz[:, :33].copy()
        handler.quiltra_data.body.trajectory_names = handler.body_names[:33]
        before = handler.all_frame_name_xyz.copy()
        with self.assertRaises(ValueError) as caught:
            quietly(enforce_rigid_bodies, handler)
        self.assertEqual(str(caught.exception), "Trajectory hips_center not found.")
        np.testing.assert_array_equal(handler.all_frame_name_xyz, before)

        trajectories = {"left_wrist": np.zeros((2, 3)), "left_index": np.zeros((2, 3))}
        with self.assertRaises(ValueError) as caught:
            quietly(translate_trajectory_and_its_children, "left_wrist", np.ones((2, 3)),
                    trajectories, get_mediapipe_hierarchy())
        self.assertEqual(str(caught.exception), "Error while adjusting trajectory and its "
                         "children: Trajectory left_thumb not found.")
        self.assertEqual(np.abs(trajectories["left_wrist"]).sum(), 0.0)


class GoodFrameTest(unittest.TestCase):
    def test_cases(self):
        ramp = np.outer(np.arange(8.0) ** 2, [1.0, 0.0, 0.0])  # speeds 1, 3, 5, ...
        still = np.zeros((8, 3))
        steady = np.outer(np.arange(8.0), [0.0, 1.0, 0.0])
        late = np.outer(np.maximum(np.arange(8.0) - 4, 0) ** 2, [0.0, 0.0, 1.0])
        cases = [  # name, trajectories, expected frame (or error text)
            ("the slowest qualifying frame", {"a": ramp}, 2),
            ("still and steady trajectories are skipped", {"a": ramp, "b": still, "c": steady},
             2),
            ("frames must qualify in every moving trajectory", {"a": ramp, "d": late}, 5),
            ("all skipped", {"b": still, "c": steady}, "No good frames found! Please check "
                                                       "your data."),
            ("all missing", {"n": np.full((8, 3), np.nan)}, "No good frames found! Please "
                                                            "check your data."),
        ]
        for name, trajectories, expected in cases:
            with self.subTest(name):
                if isinstance(expected, str):
                    with self.assertRaises(ValueError) as caught:
                        estimate_good_frame(trajectories)
                    self.assertEqual(str(caught.exception), expected)
                else:
                    self.assertEqual(estimate_good_frame(trajectories), expected)

    def test_never_frame_zero(self):
        rng = np.random.default_rng(5)
        for seed in range(20):
            trajectories = {name: rng.normal(size=(6, 3)) for name in "abcd"}
            self.assertGreater(estimate_good_frame(trajectories), 0)
        handler = fixture_handler()
        self.assertGreater(estimate_good_frame(
            handler.get_trajectories(list(FOOT_REFERENCE_MARKERS))), 0)


class GroundAlignmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.aligned = fixture_handler()
        _, cls.printed = quietly(put_skeleton_on_ground, cls.aligned)
        cls.moved = fixture_handler()
        cls.motion = rotation_about([0.3, -1.0, 0.4], 75.0)
        quietly(cls.moved.rotate, cls.motion)
        quietly(cls.moved.translate, [1.5, -0.7, 2.2])
        quietly(put_skeleton_on_ground, cls.moved)

    def test_the_fixture_and_a_moved_fixture_align_to_the_same_data(self):
        np.testing.assert_allclose(self.moved.all_frame_name_xyz, self.aligned.all_frame_name_xyz,
                                   rtol=0, atol=1e-6)

    def test_the_feet_at_the_good_frame(self):
        feet = self.aligned.get_trajectories(list(FOOT_REFERENCE_MARKERS))
        frame = estimate_good_frame(feet)
        points = {name: t[frame] for name, t in feet.items()}
        center = np.mean(list(points.values()), axis=0)
        np.testing.assert_allclose(center, 0.0, atol=1e-12)
        toward_left = (points["left_heel"] + points["left_foot_index"]) / 2 - center
        toward_toes = (points["left_foot_index"] + points["right_foot_index"]) / 2 - center
        np.testing.assert_allclose(toward_left[1:], 0.0, atol=1e-12)
        self.assertGreater(toward_left[0], 0.05)  # left along +x
        self.assertAlmostEqual(toward_toes[2], 0.0, places=12)
        self.assertLess(toward_toes[1], -0.05)  # toes along -y
        up = self.aligned.get_trajectory("nose")[frame] - center
        self.assertGreater(up[2], 1.5)

    def test_stages_and_metadata(self):
        metadata = self.aligned.metadata
        rotation = np.array(metadata["rotation_matrix"])
        np.testing.assert_allclose(rotation @ rotation.T, np.eye(3), atol=1e-12)
        self.assertEqual(len(metadata["original_origin_reference"]), 3)
        stages = list(self.aligned.intermediate_stages)
        self.assertEqual(stages[-2:], ["translated_to_origin",
                                       "rotated_to_inertial_reference_frame"])
        self.assertIn("Finished putting quiltra data in inertial reference frame.\n"
                      " quiltra_data(after):\nbody_stats:", self.printed)
        # The moved fixture's rotation undoes the known motion.
        np.testing.assert_allclose(np.array(self.moved.metadata["rotation_matrix"]) @ self.motion,
                                   rotation, atol=1e-9)

    def test_aligned_data_stays_as_it_is(self):
        handler = fixture_handler()
        quietly(put_skeleton_on_ground, handler)
        before = handler.all_frame_name_xyz.copy()
        quietly(put_skeleton_on_ground, handler)
        np.testing.assert_allclose(handler.all_frame_name_xyz, before, rtol=0, atol=1e-9)
        np.testing.assert_allclose(handler.metadata["rotation_matrix"], np.eye(3), atol=1e-9)

    def test_degenerate_or_missing_feet_change_nothing(self):
        def left_foot_missing(handler):
            for name in ("left_heel", "left_foot_index"):
                handler.set_trajectory(name, np.full((40, 3), np.nan))

        def feet_on_one_point(handler):
            heel = handler.get_trajectory("right_heel").copy()
            for name in FOOT_REFERENCE_MARKERS:
                handler.set_trajectory(name, heel)

        def feet_in_a_line(handler):
            heel = handler.get_trajectory("right_heel").copy()
            for step, name in enumerate(FOOT_REFERENCE_MARKERS):
                handler.set_trajectory(name, heel + [0.0, 0.1 * step, 0.0])

        for spoil in (left_foot_missing, feet_on_one_point, feet_in_a_line):
            with self.subTest(spoil.__name__):
                handler = fixture_handler()
                spoil(handler)
                before = handler.all_frame_name_xyz.copy()
                stages = list(handler.intermediate_stages)
                with self.assertRaises(ValueError) as caught:
                    quietly(put_skeleton_on_ground, handler)
                self.assertEqual(str(caught.exception), "x_hat is not normalized")
                np.testing.assert_array_equal(handler.all_frame_name_xyz, before)
                self.assertEqual(list(handler.intermediate_stages), stages)


class FixHandDataTest(unittest.TestCase):
    def test_hands_move_onto_the_body_wrists(self):
        handler = fixture_handler(frames=6, noise_m=0.01)
        nan = np.full(3, np.nan)
        body_wrist = handler.get_trajectory("right_wrist")
        body_wrist[2] = nan  # the body lost the wrist; the hand model saw it
        hand = handler.right_hand_frame_name_xyz
        hand[4, 0] = nan  # the hand model lost its wrist in frame 4
        hand_before = hand.copy()
        left_before = handler.left_hand_frame_name_xyz.copy()
        _, printed = quietly(fix_hand_data, handler)
        self.assertIn("Finished fixing hand data!", printed)
        self.assertEqual(list(handler.intermediate_stages)[-1], "fixed_hand_data")

        after = handler.right_hand_frame_name_xyz
        for frame in range(6):
            with self.subTest(frame=frame):
                if frame in (2, 4):
                    self.assertTrue(np.isnan(after[frame]).all())
                    continue
                np.testing.assert_allclose(after[frame, 0], body_wrist[frame], atol=1e-12)
                offset = body_wrist[frame] - hand_before[frame, 0]
                finite = np.isfinite(hand_before[frame]).all(axis=1)
                np.testing.assert_allclose(after[frame][finite],
                                           hand_before[frame][finite] + offset, atol=1e-12)
        # The fixture's left hand is missing throughout and stays missing.
        np.testing.assert_array_equal(np.isnan(handler.left_hand_frame_name_xyz),
                                      np.isnan(left_before))


if __name__ == "__main__":
    unittest.main()
