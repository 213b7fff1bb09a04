"""Hand-marker range-of-motion limit on hands built in the test (palm in the world xy plane)."""

import contextlib
import io
import math
import unittest

import numpy as np

from quiltra_blender_addon.core_functions.motion_cleanup.range_of_motion import (
    calculate_bone_axes_from_parent, compute_new_metacarpal_head, limit_range_of_motion,
    scaled_limits)
from quiltra_blender_addon.data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES, MEDIAPIPE_HAND_BASE_NAMES)

# Right hand at the origin, palm in the xy plane, fingers toward +y, the index finger toward +x
# (metres). Each finger continues its metacarpal as measured from the (corrected) metacarpal head,
# so every finger starts with all its angles at 0.
_RIGHT_HAND = {
    "wrist": (0.0, 0.0, 0.0),
    "thumb_cmc": (0.02, 0.02, 0.0), "thumb_mcp": (0.03, 0.04, 0.0),
    "thumb_ip": (0.04, 0.06, 0.0), "thumb_tip": (0.05, 0.08, 0.0),
}
_MIDDLE_MCP = np.array([0.0, 0.08, 0.0])
_FINGER_DIRECTIONS = {}
for _finger, _mcp, _ratio, _offset in (("index_finger", (0.02, 0.08, 0.0), 0.22, 15.0),
                                       ("middle_finger", (0.0, 0.08, 0.0), 0.0, 0.0),
                                       ("ring_finger", (-0.02, 0.078, 0.0), 0.24, 15.0),
                                       ("pinky", (-0.04, 0.07, 0.0), 0.3, 25.0)):
    _mcp = np.array(_mcp)
    _head = compute_new_metacarpal_head(np.zeros(3), _mcp, np.zeros(3), _MIDDLE_MCP, _ratio,
                                        _offset)
    _FINGER_DIRECTIONS[_finger] = (_mcp - _head) / np.linalg.norm(_mcp - _head)
    for _joint, _distance in (("mcp", 0.0), ("pip", 0.04), ("dip", 0.07), ("tip", 0.09)):
        _RIGHT_HAND[f"{_finger}_{_joint}"] = tuple(_mcp + _distance * _FINGER_DIRECTIONS[_finger])
_INDEX_DIRECTION = _FINGER_DIRECTIONS["index_finger"]
# Flexion of the index finger: about the in-plane axis across it.
INDEX_FLEXION_AXIS = np.cross(_INDEX_DIRECTION, [0.0, 0.0, 1.0])
LEFT_HAND_OFFSET = np.array([1.0, 0.0, 0.0])


def hands(frames=1, suffix=""):
    """Every body and hand marker; the left hand mirrors the right one about x, at x = 1 m."""
    markers = {}
    for name in MEDIAPIPE_BODY_NAMES + ["right_hand_middle", "left_hand_middle"]:
        markers[name] = np.full((3, frames), 0.5)
    for base in MEDIAPIPE_HAND_BASE_NAMES:
        right = np.array(_RIGHT_HAND[base])
        markers[f"right_hand_{base}"] = np.repeat(right[:, None], frames, axis=1)
        left = right * [-1, 1, 1] + LEFT_HAND_OFFSET
        markers[f"left_hand_{base}"] = np.repeat(left[:, None], frames, axis=1)
    markers["right_wrist"] = markers["right_hand_wrist"].copy()
    markers["left_wrist"] = markers["left_hand_wrist"].copy()
    markers["right_hand_middle"] = np.repeat([[0.0], [0.1], [0.0]], frames, axis=1)
    markers["left_hand_middle"] = np.repeat([[1.0], [0.1], [0.0]], frames, axis=1)
    return {name + suffix: values for name, values in markers.items()}


def bend(markers, joint, children, angle_deg, about=(1.0, 0.0, 0.0), frame=slice(None)):
    """Turns the markers `children` about the marker `joint` by angle_deg about `about`."""
    axis = np.asarray(about) / np.linalg.norm(about)
    angle = math.radians(angle_deg)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rotation = np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k
    pivot = markers[joint][:, frame]
    for child in children:
        markers[child][:, frame] = pivot + rotation @ (markers[child][:, frame] - pivot)


def angle_deg(u, v):
    u, v = u / np.linalg.norm(u, axis=0), v / np.linalg.norm(v, axis=0)
    return np.degrees(np.arccos(np.clip(np.sum(u * v, axis=0), -1, 1)))


def run(markers, **options):
    frames = next(iter(markers.values())).shape[1]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        notes = limit_range_of_motion(markers, get_mediapipe_hierarchy(), 0, frames - 1,
                                      **options)
    return notes


class RangeOfMotionTest(unittest.TestCase):
    def test_a_bent_fingertip_is_turned_back_to_its_limit_about_the_dip(self):
        markers = hands(frames=3)
        tip = "right_hand_index_finger_tip"
        # Frames 0 and 2 bend the tip 75 degrees toward the palm, frame 1 only 30.
        bend(markers, "right_hand_index_finger_dip", [tip], 75.0, INDEX_FLEXION_AXIS, [0, 2])
        bend(markers, "right_hand_index_finger_dip", [tip], 30.0, INDEX_FLEXION_AXIS, [1])
        before = {name: values.copy() for name, values in markers.items()}
        run(markers, target_categories=("distal_phalanx",))
        dip = markers["right_hand_index_finger_dip"]
        pip = markers["right_hand_index_finger_pip"]
        np.testing.assert_allclose(angle_deg(markers[tip] - dip, dip - pip), [60, 30, 60],
                                   atol=1e-9)
        np.testing.assert_allclose(np.linalg.norm(markers[tip] - dip, axis=0), 0.02, atol=1e-12)
        expected = before[tip].copy()
        bend(markers | {tip: expected}, "right_hand_index_finger_dip", [tip], -15.0,
             INDEX_FLEXION_AXIS, [0, 2])
        np.testing.assert_allclose(markers[tip], expected, atol=1e-12)
        for name in markers:
            if name != tip:
                np.testing.assert_allclose(markers[name], before[name], atol=1e-9, err_msg=name)

    def test_a_proximal_phalanx_is_corrected_rigidly_about_its_mcp(self):
        markers = hands()
        finger = ["right_hand_index_finger_pip", "right_hand_index_finger_dip",
                  "right_hand_index_finger_tip"]
        bend(markers, "right_hand_index_finger_mcp", finger, 120.0, INDEX_FLEXION_AXIS)
        before = {name: values.copy() for name, values in markers.items()}
        run(markers, target_categories=("proximal_phalanx",))
        points = ["right_hand_index_finger_mcp"] + finger
        for i, first in enumerate(points):
            for second in points[i + 1:]:
                self.assertAlmostEqual(np.linalg.norm(markers[first] - markers[second]),
                                       np.linalg.norm(before[first] - before[second]), 12)
        # Turned back from 120 to its 90 degree flexion limit.
        direction = markers[finger[0]] - markers["right_hand_index_finger_mcp"]
        self.assertAlmostEqual(angle_deg(direction, _INDEX_DIRECTION[:, None])[0], 90.0, 9)
        for name in markers:
            if name not in finger:
                np.testing.assert_allclose(markers[name], before[name], atol=1e-9, err_msg=name)

    def test_palm_02_is_limited_on_the_left_hand_only(self):
        markers = hands()
        for side, pivot in (("right", "right_hand_wrist"), ("left", "left_hand_wrist")):
            finger = [f"{side}_hand_middle_finger_{joint}" for joint in ("mcp", "pip", "dip",
                                                                        "tip")]
            bend(markers, pivot, finger, 30.0)
        before = {name: values.copy() for name, values in markers.items()}
        # The body's hand-middle marker gives the hands their direction, so palm.02 can bend.
        run(markers, target_categories=("palm",), hand_damped_track_marker_name="hand_middle")
        for side, expected in (("right", 30.0), ("left", 20.0)):
            mcp = markers[f"{side}_hand_middle_finger_mcp"] - markers[f"{side}_hand_wrist"]
            hand = markers[f"{side}_hand_middle"] - markers[f"{side}_wrist"]
            self.assertAlmostEqual(angle_deg(mcp, hand)[0], expected, 9, side)
        np.testing.assert_array_equal(markers["right_hand_middle_finger_tip"],
                                      before["right_hand_middle_finger_tip"])

    def test_markers_of_a_second_recording_are_found(self):
        markers = hands(suffix=".001")
        tip = "right_hand_index_finger_tip.001"
        bend(markers, "right_hand_index_finger_dip.001", [tip], 75.0, INDEX_FLEXION_AXIS)
        run(markers, target_categories=("distal_phalanx",))
        self.assertAlmostEqual(angle_deg(markers[tip] - markers["right_hand_index_finger_dip.001"],
                                         _INDEX_DIRECTION[:, None])[0], 60.0, 9)

    def test_a_hand_never_seen_stays_unchanged_with_one_line(self):
        markers = hands(frames=4)
        # The left hand was never seen: all its markers sit at the wrist.
        for name in markers:
            if name.startswith("left_hand_") and name != "left_hand_middle":
                markers[name] = markers["left_wrist"].copy()
        # In frame 2 the right hand is missing too.
        for name in markers:
            if name.startswith("right_hand_") and name != "right_hand_middle":
                markers[name][:, 2] = markers["right_wrist"][:, 2]
        tip = "right_hand_index_finger_tip"
        bend(markers, "right_hand_index_finger_dip", [tip], 75.0, INDEX_FLEXION_AXIS, [0, 1, 3])
        before = {name: values.copy() for name, values in markers.items()}
        notes = run(markers)
        self.assertEqual(notes, [
            "The left hand's wrist and hand_middle_finger_mcp coincide in 4 of 4 frames (hand "
            "not seen): its markers stay unchanged there",
            "The right hand's wrist and hand_middle_finger_mcp coincide in 1 of 4 frames (hand "
            "not seen): its markers stay unchanged there"])
        for name in markers:
            if name.startswith("left_"):
                np.testing.assert_array_equal(markers[name], before[name])
            np.testing.assert_array_equal(markers[name][:, 2], before[name][:, 2])
        self.assertFalse(np.allclose(markers[tip], before[tip]))

    def test_a_missing_marker_is_an_error(self):
        markers = hands()
        del markers["left_hand_pinky_dip"]
        with self.assertRaisesRegex(KeyError, "left_hand_pinky_dip"):
            run(markers)


class HelpersTest(unittest.TestCase):
    def test_limit_scaling(self):
        cases = [(1.0, (-30.0, 90.0)), (0.5, (0.0, 60.0)), (2.0, (-90.0, 150.0)),
                 (500.0, (-180.0, 180.0)), (0.0, (30.0, 30.0))]
        for scale, expected in cases:
            with self.subTest(scale=scale):
                self.assertEqual(scaled_limits(-30.0, 90.0, scale), expected)

    def test_axes_from_the_parent(self):
        parent = (np.array([1.0, 0, 0]), np.array([0, 1.0, 0]), np.array([0, 0, 1.0]))
        cases = [("same direction", [0, 2.0, 0], [0, 1, 0], [1, 0, 0], [0, 0, 1]),
                 ("quarter turn about x", [0, 0, 1.0], [0, 0, 1], [1, 0, 0], [0, -1, 0]),
                 # A half turn about some axis across y: y reversed, still a right-handed frame.
                 ("opposite", [0, -1.0, 0], [0, -1, 0], None, None),
                 ("zero length", [0, 0, 0], [0, -1, 0], None, None)]
        for label, y, turned_y, x_expected, z_expected in cases:
            with self.subTest(label):
                x, y_out, z = calculate_bone_axes_from_parent(np.array(y, dtype=float), parent)
                np.testing.assert_array_equal(y_out, y)
                np.testing.assert_allclose(np.cross(x, turned_y), z, atol=1e-12)
                np.testing.assert_allclose([np.dot(x, turned_y), np.dot(z, turned_y)], 0,
                                           atol=1e-12)
                if x_expected is not None:
                    np.testing.assert_allclose(x, x_expected, atol=1e-12)
                    np.testing.assert_allclose(z, z_expected, atol=1e-12)

    def test_corrected_metacarpal_head(self):
        head = compute_new_metacarpal_head([0, 0, 0], [0, 0.1, 0], [0, 0, 0], [0.1, 0.1, 0],
                                           0.22, 15.0)
        self.assertAlmostEqual(np.linalg.norm(head), 0.022, 12)
        # 45 degrees from the hand's direction before, 60 after: turned further away.
        self.assertAlmostEqual(angle_deg(head[:, None], np.array([[1.0], [1.0], [0.0]]))[0],
                               60.0, 9)


if __name__ == "__main__":
    unittest.main()
