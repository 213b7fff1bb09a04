"""The joint-angle visuals' maths: angles, signs, held frames, arc and text orientations."""

import math
import unittest

import numpy as np
from scipy.spatial.transform import Rotation

from fixtures.fixture_handler import fixture_handler
from printed_output import quietly
from quiltra_blender_addon.core_functions.calculate_joint_angles.calculate_joint_angles import (
    ALL_FRAMES, JointAngleCalculator, joint_angle_markers)
from quiltra_blender_addon.core_functions.joint_angles.joint_angle_info import (
    arc_rotations, calculate_joint_angle_info, get_marker_position, matrix_to_euler_xyz,
    text_angle_values, text_rotations)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (
    JOINT_ANGLE_NAMES, joint_angles_definitions)

ABDUCTION = "left_shoulder_abduction_adduction"
ELBOW = "left_elbow_extension_flexion"


def markers_of(positions):
    """name -> frames x 3 array, as the marker map's (x keys, y keys, z keys)."""
    return {name: np.asarray(xyz, dtype=float).T.tolist() for name, xyz in positions.items()}


def swinging_arm(degrees):
    """The left arm turned by each angle in the x-z plane from hanging straight down, the
    shoulder line along +x: abduction for positive angles. Plane normal (0, -1, 0)."""
    radians = np.radians(degrees)
    frames = len(radians)
    still = lambda point: np.tile(point, (frames, 1))  # noqa: E731
    shoulder = np.array([0.2, 0.0, 1.5])
    elbow = shoulder + 0.3 * np.stack([np.sin(radians), np.zeros(frames), -np.cos(radians)], 1)
    return {"neck_center": still([0.0, 0.0, 1.5]), "trunk_center": still([0.0, 0.0, 1.2]),
            "left_shoulder": still(shoulder), "left_elbow": elbow,
            "left_wrist": shoulder + (elbow - shoulder) * 0.55 / 0.3}  # a straight elbow


def euler_matrices(eulers):
    return Rotation.from_euler("xyz", eulers).as_matrix()


class JointAngleInfoTest(unittest.TestCase):
    def test_sign_of_turns_about_the_plane_normal(self):
        # Seen from the tip of the normal (0, -1, 0) a turn towards +x is counter-clockwise.
        cases = [("counter-clockwise", 40.0, 40.0), ("clockwise", -40.0, -40.0),
                 ("straight", 0.0, 0.0), ("beyond a right angle", 120.0, 120.0)]
        markers = markers_of(swinging_arm([turn for _, turn, _ in cases]))
        (angles, references, rotations, normals), printed = quietly(
            calculate_joint_angle_info, [ABDUCTION, ELBOW], markers)
        self.assertEqual(printed, "")
        rotation_matrices = euler_matrices(arc_rotations(references[:, 0], normals[:, 0]))
        for frame, (name, _, expected) in enumerate(cases):
            with self.subTest(name):
                self.assertAlmostEqual(angles[frame, 0], expected, places=9)
                # The elbow is not projected: never negative, and here straight.
                self.assertAlmostEqual(angles[frame, 1], 0.0, places=6)
                np.testing.assert_allclose(normals[frame, 0], [0.0, -1.0, 0.0], atol=1e-12)
                # The arc starts on the reference direction and sweeps onto the rotation vector.
                matrix = rotation_matrices[frame]
                np.testing.assert_allclose(matrix[:, 0], [0.0, 0.0, -1.0], atol=1e-12)
                a = math.radians(angles[frame, 0])
                swept = matrix @ [math.cos(a), math.sin(a), 0.0]
                np.testing.assert_allclose(swept, rotations[frame, 0]
                                           / np.linalg.norm(rotations[frame, 0]), atol=1e-9)

    def test_the_elbow_is_never_negative(self):
        markers = markers_of(swinging_arm([0.0] * 4))
        bends = np.radians([30.0, 90.0, 135.0, 170.0])
        wrist = np.array(markers["left_elbow"]).T
        for frame, bend in enumerate(bends):
            for direction in (1.0, -1.0):
                wrist[frame] = (np.array(markers["left_elbow"]).T[frame]
                                + 0.25 * np.array([direction * math.sin(bend), 0.0,
                                                   -math.cos(bend)]))
                markers["left_wrist"] = wrist.T.tolist()
                angles = quietly(calculate_joint_angle_info, [ELBOW], markers)[0][0]
                self.assertAlmostEqual(angles[frame, 0], math.degrees(bend), places=9)

    def test_undefined_frames_keep_the_previous_value_and_orientation(self):
        positions = swinging_arm([10.0, 20.0, 30.0, 40.0, 50.0])
        # The wrist sits on the elbow (never seen, keyed on it) at frames 0, 1 and 3.
        for frame in (0, 1, 3):
            positions["left_wrist"][frame] = positions["left_elbow"][frame]
        # The elbow straightens along the upper arm at frame 2: a zero normal.
        (angles, references, _, normals), printed = quietly(
            calculate_joint_angle_info, [ELBOW, ABDUCTION], markers_of(positions))
        self.assertEqual(printed.splitlines(), [
            f"Joint angle {ELBOW} is undefined on 3 of 5 frames (a zero-length reference or "
            "rotation vector): they keep the previous frame's value"])
        np.testing.assert_allclose(angles[:, 0], [0.0, 0.0, 0.0, 0.0, 0.0], atol=1e-5)
        np.testing.assert_allclose(angles[:, 1], [10.0, 20.0, 30.0, 40.0, 50.0])
        self.assertTrue(np.all(normals[:2, 0] == 0.0))
        np.testing.assert_array_equal(references[3, 0], references[2, 0])
        # No orientation is ever defined for the straight elbow: the arc stays unturned.
        np.testing.assert_array_equal(arc_rotations(references[:, 0], normals[:, 0]),
                                      np.zeros((5, 3)))
        # A bent elbow on the last frame only: earlier frames keep the zero orientation.
        bent = positions["left_elbow"][4] + [0.1, 0.0, -0.1]
        positions["left_wrist"][4] = bent
        (angles, references, _, normals), _ = quietly(
            calculate_joint_angle_info, [ELBOW], markers_of(positions))
        self.assertAlmostEqual(angles[4, 0], 5.0, places=9)  # 50° arm, wrist 45° out
        eulers = arc_rotations(references[:, 0], normals[:, 0])
        np.testing.assert_array_equal(eulers[:4], np.zeros((4, 3)))
        self.assertGreater(np.abs(eulers[4]).max(), 0.1)
        # A zero normal holds the text's orientation too.
        texts = text_rotations(np.array([[1.0, 0, 0], [0, 0, 0], [0, -1.0, 0]]),
                               "rotation_plane_normal")
        np.testing.assert_allclose(texts[:, 2], [math.pi / 2, math.pi / 2, 0.0])

    def test_the_fixture_agrees_with_the_angle_files(self):
        """Every angle but the spine's extension/flexion equals the files' calculation (less the
        ankles' zero offset); the spine's first plane axis averages the raw vectors here."""
        names, positions = joint_angle_markers(fixture_handler(frames=12))
        markers = {name: positions[:, column].T.tolist() for column, name in enumerate(names)}
        angles, _, _, _ = quietly(calculate_joint_angle_info, JOINT_ANGLE_NAMES, markers)[0]
        calculator = JointAngleCalculator(names, positions)
        for column, name in enumerate(JOINT_ANGLE_NAMES):
            expected, undefined = calculator.calculate_signed_angles(
                ALL_FRAMES, joint_angles_definitions[name])
            expected = expected - joint_angles_definitions[name].zero_offset
            seen = ~undefined & np.isfinite(expected)
            if name == "spine_extension_flexion":
                continue
            with self.subTest(name):
                self.assertTrue(seen.any())
                np.testing.assert_allclose(angles[seen, column], expected[seen], atol=1e-9)

    def test_errors(self):
        markers = markers_of(swinging_arm([10.0]))
        with self.assertRaisesRegex(ValueError, "^Marker left_hip not found.$"):
            calculate_joint_angle_info(["left_hip_abduction_adduction"], markers)
        with self.assertRaisesRegex(ValueError, "^Invalid angle text orientation: sideways$"):
            text_rotations(np.zeros((1, 3)), "sideways")
        self.assertEqual(get_marker_position(markers, "left_shoulder", 0).tolist(),
                         [0.2, 0.0, 1.5])


class OrientationMathsTest(unittest.TestCase):
    def test_euler_xyz_against_scipy(self):
        rng = np.random.default_rng(5)
        eulers = rng.uniform(-math.pi, math.pi, size=(200, 3))
        eulers[:3, 1] = [math.pi / 2, -math.pi / 2, 0.0]  # gimbal lock both ways
        matrices = euler_matrices(eulers)
        np.testing.assert_allclose(euler_matrices(matrix_to_euler_xyz(matrices)), matrices,
                                   atol=1e-9)

    def test_fixed_text_orientations(self):
        cases = {"global_x": (math.pi / 2, 0, 0), "global_y": (math.pi / 2, 0, math.pi / 2),
                 "global_z": (0, 0, 0), "global_-x": (math.pi / 2, 0, math.pi),
                 "global_-y": (math.pi / 2, 0, -math.pi / 2), "global_-z": (math.pi, 0, 0)}
        normals = np.random.default_rng(1).normal(size=(3, 3))
        for orientation, expected in cases.items():
            with self.subTest(orientation):
                np.testing.assert_allclose(text_rotations(normals, orientation),
                                           np.tile(expected, (3, 1)))
        # Facing the plane normal: (90°, 0, atan2(n_x, -n_y)).
        np.testing.assert_allclose(text_rotations(np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.5]]),
                                                  "rotation_plane_normal"),
                                   [[math.pi / 2, 0, 0], [math.pi / 2, 0, math.pi / 2]])

    def test_text_values_round_halves_to_even(self):
        cases = [(45.25, 45.2), (45.75, 45.8), (-45.25, -45.2), (12.34, 12.3), (0.05, 0.0),
                 (179.96, 180.0)]
        values = text_angle_values([degrees for degrees, _ in cases])
        for (degrees, expected), value in zip(cases, values):
            with self.subTest(degrees):
                self.assertEqual(value, expected)


if __name__ == "__main__":
    unittest.main()
