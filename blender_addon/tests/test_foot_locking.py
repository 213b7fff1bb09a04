"""Foot locking maths on marker tables built in the test."""

import math
import unittest

import numpy as np

from quiltra_blender_addon.core_functions.motion_cleanup.foot_locking import (
    FootLockingParameters, apply_foot_lock, block_blend_weights, compute_pitch_angle,
    foot_group_movement, get_blend_weight, get_contiguous_blocks)
from quiltra_blender_addon.data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES, MEDIAPIPE_HAND_BASE_NAMES)

LEFT_FOOT = {"base": ["left_foot_index", "left_heel"], "ankle": "left_ankle",
             "compensation_markers": ["left_knee", "left_hip"]}
LEG_HIERARCHY = {"left_hip": {"children": ["left_knee"]},
                 "left_knee": {"children": ["left_ankle"]},
                 "left_ankle": {"children": ["left_foot_index", "left_heel"]}}


def leg(frames, heel_z, toe_z=None, moving_y=0.0, jitter=None, suffix=""):
    """Left leg markers (3 x frames): heel under the ankle, toe 0.2 m ahead (-y)."""
    toe_z = heel_z if toe_z is None else toe_z
    shift = np.zeros((frames, 3))
    shift[:, 1] = moving_y * np.arange(frames)
    if jitter is not None:
        shift[:, :2] += jitter
    def marker(x, y, z):
        position = np.array([x, y, 0.0]) + shift
        position[:, 2] += z
        return position.T.copy()
    markers = {"left_heel": marker(0.1, 0.05, heel_z), "left_foot_index": marker(0.1, -0.15, toe_z),
               "left_ankle": marker(0.1, 0.0, 0.08), "left_knee": marker(0.1, -0.01, 0.5),
               "left_hip": marker(0.1, 0.0, 0.95)}
    return {name + suffix: values for name, values in markers.items()}


def lock_left_foot(markers, **overrides):
    params = FootLockingParameters(**overrides)
    frames = next(iter(markers.values())).shape[1]
    children = {k: v["children"] for k, v in LEG_HIERARCHY.items()}
    return apply_foot_lock(markers, children, LEFT_FOOT, 0, frames - 1, params)


def full_body(frames):
    names = MEDIAPIPE_BODY_NAMES + ["right_hand_middle", "left_hand_middle"] + [
        f"{side}_hand_{name}" for side in ("right", "left")
        for name in MEDIAPIPE_HAND_BASE_NAMES]
    rng = np.random.default_rng(3)
    markers = {name: np.repeat(rng.uniform(0.3, 1.5, (3, 1)), frames, axis=1) for name in names}
    markers.update(leg(frames, 0.005))
    right = leg(frames, 0.3, toe_z=0.3)
    markers.update({name.replace("left", "right"): values for name, values in right.items()})
    return markers


class BlendWeightTest(unittest.TestCase):
    def test_weights(self):
        cases = [("10-frame block, first frame", 0, [(0, 9)], 5, 0.36),
                 ("10-frame block, last frame", 9, [(0, 9)], 5, 0.04),
                 ("outside every block", 12, [(0, 9)], 5, 0.0),
                 ("no blending", 0, [(0, 9)], 0, 1.0),
                 ("middle of a long block", 15, [(0, 29)], 5, 1.0),
                 ("second block", 21, [(0, 9), (20, 40)], 5, 1 - (1 - 2 / 6) ** 2)]
        for label, frame, blocks, blend, weight in cases:
            with self.subTest(label):
                self.assertAlmostEqual(get_blend_weight(frame, blocks, blend), weight, places=12)
        np.testing.assert_array_equal(block_blend_weights(0, 9, 0), np.ones(10))
        self.assertEqual(get_contiguous_blocks([5, 1, 2, 3, 7, 8]), [(1, 3), (5, 5), (7, 8)])

    def test_pitch_angle_solves_the_height_equation(self):
        for a, b, c in [(-0.1, 0.05, -0.08), (0.03, -0.2, 0.1), (-0.05, -0.05, 0.0)]:
            theta = compute_pitch_angle(a, b, c)
            self.assertAlmostEqual(a * math.cos(theta) + b * math.sin(theta), c, places=12)
            self.assertLessEqual(abs(theta), math.pi)
        self.assertEqual(compute_pitch_angle(0.01, 0.01, 0.5), 0.0)  # out of reach
        self.assertEqual(compute_pitch_angle(0.0, 0.0, 0.0), 0.0)


class FootLockTest(unittest.TestCase):
    def test_a_stance_is_pinned_to_the_floor_at_the_window_means(self):
        frames = 30
        jitter = 0.002 * np.random.default_rng(1).standard_normal((frames, 2))
        markers = leg(frames, 0.005, jitter=jitter)
        before = {name: values.copy() for name, values in markers.items()}
        changed = lock_left_foot(markers)
        np.testing.assert_array_equal(changed, np.arange(frames))
        weights = block_blend_weights(0, frames - 1, 5)
        self.assertTrue((weights[:5] < 1).all() and (weights[-5:] < 1).all())
        self.assertTrue((weights[5:-5] == 1).all())
        for name in ("left_heel", "left_foot_index"):
            xy = before[name][:2].T
            means = np.array([xy[max(0, f - 5):f + 6].mean(axis=0) for f in range(frames)])
            expected_xy = xy + weights[:, None] * (means - xy)
            np.testing.assert_allclose(markers[name][:2].T, expected_xy, atol=1e-12)
            np.testing.assert_allclose(markers[name][2], 0.005 * (1 - weights), atol=1e-12)
            np.testing.assert_allclose(markers[name][2, 5:-5], 0.0, atol=1e-12)
        length = np.linalg.norm(markers["left_foot_index"] - markers["left_heel"], axis=0)
        np.testing.assert_allclose(length, 0.2, atol=1e-12)
        # The ankle follows the heel (no rotation: the foot stays level); the knee and hip take
        # the ankle's height change.
        ankle_shift = markers["left_ankle"] - before["left_ankle"]
        np.testing.assert_allclose(ankle_shift, markers["left_heel"] - before["left_heel"],
                                   atol=1e-12)
        for name in ("left_knee", "left_hip"):
            np.testing.assert_allclose(markers[name] - before[name],
                                       [np.zeros(frames), np.zeros(frames), ankle_shift[2]],
                                       atol=1e-12)

    def test_a_run_shorter_than_min_lock_frames_locks_nothing(self):
        # 9 still frames, then the foot slides away fast.
        markers = leg(20, 0.005)
        markers = {name: values.copy() for name, values in markers.items()}
        for values in markers.values():
            values[1, 9:] += 0.1 * np.arange(1, 12)
        before = {name: values.copy() for name, values in markers.items()}
        changed = lock_left_foot(markers)
        self.assertEqual(changed.size, 0)
        for name in markers:
            np.testing.assert_array_equal(markers[name], before[name])

    def test_heel_only_lock_pivots_about_the_heel(self):
        frames = 30
        markers = leg(frames, 0.005, toe_z=0.06)  # toe above the candidate height
        before = {name: values.copy() for name, values in markers.items()}
        changed = lock_left_foot(markers)
        np.testing.assert_array_equal(changed, np.arange(frames))
        f = 15  # full weight
        heel, toe = markers["left_heel"][:, f], markers["left_foot_index"][:, f]
        heel0, toe0, ankle0 = (before[n][:, f] for n in ("left_heel", "left_foot_index",
                                                          "left_ankle"))
        np.testing.assert_allclose(heel, [heel0[0], heel0[1], 0.0], atol=1e-12)
        length = np.linalg.norm(toe0 - heel0)
        np.testing.assert_allclose(toe, heel + length * (toe0 - heel) / np.linalg.norm(toe0 - heel),
                                   atol=1e-12)
        # The ankle turns with the foot about the heel: its distances to heel and toe stay.
        ankle = markers["left_ankle"][:, f]
        self.assertAlmostEqual(np.linalg.norm(ankle - heel), np.linalg.norm(ankle0 - heel0), 12)
        self.assertAlmostEqual(np.linalg.norm(ankle - toe), np.linalg.norm(ankle0 - toe0), 12)

    def test_feet_below_the_floor_are_lifted_then_pitched(self):
        # The foot slides fast (no candidate), so only the floor test changes frames. At 0.05 m
        # the toe is dug in: pitching about the ankle brings it up while the heel stays above.
        frames = 12
        cases = [("0.01 m below", -0.01, -0.01, 0.01, False),
                 ("0.05 m below", 0.03, -0.05, 0.02, True)]
        for label, heel_z, toe_z, lift, pitched in cases:
            with self.subTest(label):
                markers = leg(frames, heel_z, toe_z=toe_z, moving_y=0.1)
                before = {name: values.copy() for name, values in markers.items()}
                changed = lock_left_foot(markers)
                np.testing.assert_array_equal(changed, np.arange(frames))
                ankle = markers["left_ankle"]
                np.testing.assert_allclose(ankle - before["left_ankle"],
                                           [[0] * frames, [0] * frames, [lift] * frames],
                                           atol=1e-12)
                heel, toe = markers["left_heel"], markers["left_foot_index"]
                if not pitched:
                    for name in ("left_heel", "left_foot_index"):
                        np.testing.assert_allclose(markers[name][2], before[name][2] + lift,
                                                   atol=1e-12)
                    continue
                # Turned about the ankle until the lowest of heel and toe is on the floor.
                np.testing.assert_allclose(np.minimum(heel[2], toe[2]), 0.0, atol=1e-9)
                for name in ("left_heel", "left_foot_index"):
                    np.testing.assert_allclose(
                        np.linalg.norm(markers[name] - ankle, axis=0),
                        np.linalg.norm(before[name] - before["left_ankle"], axis=0), atol=1e-12)
                    self.assertTrue((markers[name][2] >= -1e-4).all())

    def test_markers_of_a_second_recording_are_found(self):
        markers = leg(30, 0.005, suffix=".001")
        children = {k + ".001": [c + ".001" for c in v["children"]]
                    for k, v in LEG_HIERARCHY.items()}
        changed = apply_foot_lock(markers, children, LEFT_FOOT, 0, 29, FootLockingParameters())
        self.assertEqual(changed.size, 30)
        np.testing.assert_allclose(markers["left_heel.001"][2, 5:-5], 0.0, atol=1e-12)

    def test_a_missing_marker_is_an_error(self):
        markers = leg(30, 0.005)
        del markers["left_ankle"]
        with self.assertRaisesRegex(KeyError, "left_ankle"):
            lock_left_foot(markers)


class UpperBodyTest(unittest.TestCase):
    def test_upper_body_follows_the_hips_in_changed_frames_only(self):
        frames = 40
        markers = full_body(frames)
        # Only the first 30 frames stand still on the floor.
        for name in ("left_heel", "left_foot_index", "left_ankle", "left_knee", "left_hip"):
            markers[name][1, 30:] += 0.1 * np.arange(1, 11)
            markers[name][2, 30:] += 0.2
        before = {name: values.copy() for name, values in markers.items()}
        changed = foot_group_movement(markers, get_mediapipe_hierarchy(), 0, frames - 1,
                                      FootLockingParameters())
        # Frames whose window reaches the sliding frames are no candidates.
        n = changed.size
        np.testing.assert_array_equal(changed, np.arange(n))
        self.assertGreater(n, 20)
        hips = (markers["left_hip"][2] + markers["right_hip"][2]) / 2
        np.testing.assert_allclose(markers["hips_center"][2, :n], hips[:n], atol=1e-12)
        delta = markers["hips_center"][2] - before["hips_center"][2]
        self.assertTrue((delta[5:25] < 0).all())  # the left hip came down with the ankle
        moved = ["trunk_center", "neck_center", "head_center", "nose", "left_ear",
                 "right_wrist", "left_hand_index_finger_tip", "right_hand_wrist"]
        for name in moved:
            np.testing.assert_allclose(markers[name][2] - before[name][2], delta, atol=1e-12,
                                       err_msg=name)
            np.testing.assert_array_equal(markers[name][:2], before[name][:2])
        # Outside the changed frames, and for the other leg, nothing moves.
        for name in markers:
            np.testing.assert_array_equal(markers[name][:, n:], before[name][:, n:], name)
        for name in ("right_knee", "right_ankle", "right_heel"):
            np.testing.assert_array_equal(markers[name], before[name])

    def test_without_compensation_the_upper_body_stays(self):
        markers = full_body(30)
        before = {name: values.copy() for name, values in markers.items()}
        foot_group_movement(markers, get_mediapipe_hierarchy(), 0, 29,
                            FootLockingParameters(compensate_upper_body=False))
        for name in ("hips_center", "trunk_center", "nose"):
            np.testing.assert_array_equal(markers[name], before[name])
        self.assertFalse(np.array_equal(markers["left_heel"], before["left_heel"]))


if __name__ == "__main__":
    unittest.main()
