"""Joint angles against a frame-by-frame numpy reference that reads the display form."""

import csv
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from fixtures.fixture_handler import fixture_handler
from printed_output import quietly
from quiltra_blender_addon.core_functions.calculate_joint_angles.calculate_joint_angles import (
    JointAngleCalculator, calculate_joint_angles, joint_angle_markers)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (
    angle_text_colors, ground_contact_points, joint_angles, joint_angles_definitions)

NAMES = [
    "left_elbow_extension_flexion", "left_shoulder_extension_flexion",
    "left_shoulder_abduction_adduction", "right_elbow_extension_flexion",
    "right_shoulder_extension_flexion", "right_shoulder_abduction_adduction",
    "left_knee_extension_flexion", "left_hip_extension_flexion", "left_hip_abduction_adduction",
    "right_knee_extension_flexion", "right_hip_extension_flexion",
    "right_hip_abduction_adduction", "neck_extension_flexion", "neck_lateral_flexion",
    "neck_rotation", "left_ankle_dorsiflexion_plantarflexion", "left_ankle_inversion_eversion",
    "right_ankle_dorsiflexion_plantarflexion", "right_ankle_inversion_eversion",
    "spine_extension_flexion", "spine_lateral_flexion", "left_hand_extension_flexion",
    "right_hand_extension_flexion",
]
ZERO_OFFSETS = {15: 18.0, 17: 18.0}  # columns of the two ankle dorsiflexion angles


# The reference: one frame at a time, from the display form's maps.
def ref_unit(v):
    squared = float(np.dot(v, v))
    return v / math.sqrt(squared) if squared > 1e-35 else np.zeros(3)


def ref_vectors(entry, positions):
    return [positions[entry[key[:-len("origin")] + "end"]] - positions[entry[key]]
            for key in entry if key.endswith("_origin")]


def ref_reference(entry, positions):
    v = ref_vectors(entry, positions)
    return {"vector": lambda: v[0], "crossproduct": lambda: np.cross(v[0], v[1]),
            "doublecrossproduct": lambda: np.cross(np.cross(v[0], v[1]), v[2]),
            "average": lambda: (v[0] + v[1]) / 2}[entry["type"]]()


def ref_axis(entry, positions):
    u = [ref_unit(v) for v in ref_vectors(entry, positions)]
    return {"vector": lambda: u[0], "crossproduct": lambda: ref_unit(np.cross(u[0], u[1])),
            "doublecrossproduct": lambda: ref_unit(np.cross(np.cross(u[0], u[1]), u[2])),
            "average": lambda: ref_unit((u[0] + u[1]) / 2),
            "average_crossproduct": lambda: ref_unit(np.cross(ref_unit((u[0] + u[1]) / 2),
                                                              u[2]))}[entry["type"]]()


def ref_angle(display, positions):
    r = ref_reference(display["reference_vector"], positions)
    rotation = display["rotation_vector"]
    origin = positions[rotation["rotation_vector_origin"]]
    end = rotation["rotation_vector_end"]
    normal = None
    if isinstance(end, str):
        v = positions[end] - origin
    else:
        plane = end["projection_plane"]
        normal = ref_unit(np.cross(ref_axis(plane["plane_axis_1"], positions),
                                   ref_axis(plane["plane_axis_2"], positions)))
        start = positions[end["projected_vector_origin"]]
        w = positions[end["projected_vector_end"]] - start
        v = start + (w - normal * np.dot(w, normal)) - origin
    lengths = np.linalg.norm(r) * np.linalg.norm(v)
    if lengths == 0:
        return math.nan
    theta = math.degrees(math.acos(min(1.0, max(-1.0, np.dot(r, v) / lengths))))
    return -theta if normal is not None and np.dot(np.cross(r, v), normal) < 0 else theta


def angles_of(names, xyz):
    """(array read back from joint_angles.npy, CSV rows, printed text)."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "joint_angles.csv"
        _, printed = quietly(calculate_joint_angles, path, names, xyz, joint_angles_definitions)
        with open(path, newline="") as file:
            rows = list(csv.reader(file))
        raw = path.read_bytes()
        array = np.load(path.with_suffix(".npy"))
    assert b"\r" not in raw
    return array, rows, printed


def swap_side(name):
    for a, b in (("left_", "right_"), ("right_", "left_")):
        if name.startswith(a):
            return b + name[len(a):]
    return name


class DefinitionsTest(unittest.TestCase):
    def test_the_two_forms(self):
        self.assertEqual(list(joint_angles_definitions), NAMES)
        self.assertEqual(list(joint_angles), NAMES)
        self.assertEqual(ground_contact_points, ["right_heel", "left_heel", "right_foot_index",
                                                 "left_foot_index"])
        self.assertEqual({n: d.zero_offset for n, d in joint_angles_definitions.items()
                          if d.zero_offset}, {NAMES[15]: 18.0, NAMES[17]: 18.0})
        neck = joint_angles["neck_rotation"]
        self.assertEqual(neck["segment"], "neck")
        self.assertEqual(neck["angle_color"], angle_text_colors["internal_external_rotation"])
        self.assertEqual(neck["reference_vector"], {
            "type": "crossproduct", "reference_cross_1_origin": "neck_center",
            "reference_cross_1_end": "head_center", "reference_cross_2_origin": "neck_center",
            "reference_cross_2_end": "right_shoulder"})
        end = neck["rotation_vector"]["rotation_vector_end"]
        self.assertEqual((end["projected_vector_origin"], end["projected_vector_end"]),
                         ("neck_center", "nose"))
        self.assertEqual(end["projection_plane"]["plane_axis_1"], {
            "type": "doublecrossproduct",
            "plane_axis_1_cross_1_origin": "neck_center", "plane_axis_1_cross_1_end": "head_center",
            "plane_axis_1_cross_2_origin": "neck_center",
            "plane_axis_1_cross_2_end": "right_shoulder",
            "plane_axis_1_cross_3_origin": "neck_center",
            "plane_axis_1_cross_3_end": "head_center"})
        spine = joint_angles["spine_extension_flexion"]["rotation_vector"]["rotation_vector_end"]
        self.assertEqual(list(spine["projection_plane"]["plane_axis_2"]), [
            "type", "plane_axis_2_average_1_origin", "plane_axis_2_average_1_end",
            "plane_axis_2_average_2_origin", "plane_axis_2_average_2_end",
            "plane_axis_2_cross_1_origin", "plane_axis_2_cross_1_end"])
        record = joint_angles_definitions["left_hand_extension_flexion"]
        self.assertEqual(record.rotation_vector.end.projection_plane.axis2, {
            "type": "crossproduct", "plane_axis_cross_1_origin": "left_elbow",
            "plane_axis_cross_1_end": "left_wrist", "plane_axis_cross_2_origin": "left_wrist",
            "plane_axis_cross_2_end": "left_hand_thumb_cmc"})

    def test_unknown_types(self):
        calculator = JointAngleCalculator(["a"], np.zeros((1, 1, 3)))
        with self.assertRaises(ValueError) as caught:
            calculator.calculate_reference_vector(0, {"type": "spiral"})
        self.assertEqual(str(caught.exception), "Invalid reference vector type: spiral")
        with self.assertRaises(ValueError) as caught:
            calculator.calculate_plane_axis(0, {"type": "spiral"})
        self.assertEqual(str(caught.exception), "Unsupported axis type: spiral")


class ElbowTest(unittest.TestCase):
    def test_straight_and_bent_elbows(self):
        cases = [  # side, wrist position (shoulder at 0, elbow 0.3 m below), expected degrees
            ("left", (0.0, 0.0, -0.6), 0.0),
            ("left", (0.25, 0.0, -0.3), 90.0),
            ("right", (0.0, -0.25, -0.3), 90.0),
            ("right", (0.0, 0.2, -0.1), 135.0),
        ]
        for side, wrist, expected in cases:
            with self.subTest(side=side, wrist=wrist):
                names = [f"{side}_shoulder", f"{side}_elbow", f"{side}_wrist"]
                xyz = np.array([[[0.0, 0.0, 0.0], [0.0, 0.0, -0.3], wrist]])
                calculator = JointAngleCalculator(names, xyz)
                angle = calculator.calculate_joint_angle(
                    0, joint_angles_definitions[f"{side}_elbow_extension_flexion"])
                self.assertAlmostEqual(angle, expected, places=9)


class FixtureAnglesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names, cls.xyz = joint_angle_markers(fixture_handler(noise_m=0.01, gaps=False))
        cls.array, cls.rows, cls.printed = angles_of(cls.names, cls.xyz)

    def test_the_files(self):
        self.assertEqual(self.rows[0], NAMES)
        self.assertEqual(self.array.dtype, np.dtype("<f8"))
        self.assertEqual(self.array.shape, (40, 23))
        values = np.array([[float(cell) for cell in row] for row in self.rows[1:]])
        np.testing.assert_allclose(values, self.array, rtol=0, atol=5e-9)
        self.assertRegex(self.rows[1][0], r"^-?\d+\.\d{8}$")
        self.assertNotIn("Error calculating", self.printed)

    def test_against_the_reference(self):
        for frame in range(0, 40, 3):
            positions = dict(zip(self.names, self.xyz[frame]))
            for column, name in enumerate(NAMES):
                # The files hold the two ankle angles 18.0 above the display form's angle.
                expected = ref_angle(joint_angles[name], positions) + ZERO_OFFSETS.get(column, 0)
                self.assertAlmostEqual(self.array[frame, column], expected, places=9,
                                       msg=f"{name} frame {frame}")
        self.assertTrue((self.array[:, [0, 3, 6, 9]] >= 0).all())
        self.assertTrue((self.array < 0).any())

    def test_a_mirrored_pose_swaps_every_left_right_pair(self):
        mirrored_names = [swap_side(name) for name in self.names]
        mirrored, _, _ = angles_of(mirrored_names, self.xyz * [-1.0, 1.0, 1.0])
        pairs = [(i, NAMES.index(swap_side(n))) for i, n in enumerate(NAMES)
                 if n.startswith("left_")]
        self.assertEqual(len(pairs), 9)
        for left, right in pairs:
            np.testing.assert_allclose(mirrored[:, left], self.array[:, right], rtol=0,
                                       atol=1e-9, err_msg=NAMES[left])
            np.testing.assert_allclose(mirrored[:, right], self.array[:, left], rtol=0,
                                       atol=1e-9, err_msg=NAMES[right])

    def spoiled(self, frame, **positions):
        xyz = self.xyz.copy()
        for name, value in positions.items():
            xyz[frame, self.names.index(name)] = value
        return angles_of(self.names, xyz)

    def test_missing_markers(self):
        array, rows, printed = self.spoiled(5, left_hand_thumb_cmc=np.nan)
        positions = dict(zip(self.names, self.xyz[5]))
        forearm = positions["left_wrist"] - positions["left_elbow"]
        hand = positions["left_hand_middle"] - positions["left_wrist"]
        unsigned = math.degrees(math.acos(np.dot(forearm, hand)
                                          / np.linalg.norm(forearm) / np.linalg.norm(hand)))
        self.assertAlmostEqual(array[5, 21], unsigned, places=9)
        self.assertGreater(abs(self.array[5, 21] - unsigned), 1e-3)  # projected while seen
        others = [c for c in range(23) if c != 21]
        np.testing.assert_allclose(array[:, others], self.array[:, others], rtol=0, atol=1e-12)
        self.assertNotIn("Error calculating", printed)

        array, rows, printed = self.spoiled(9, neck_center=np.nan)
        missing = {c for c in range(23) if math.isnan(array[9, c])}
        self.assertEqual(missing, {1, 2, 4, 5, 12, 13, 14})
        self.assertEqual([rows[10][c] for c in sorted(missing)], ["nan"] * 7)
        self.assertNotIn("Error calculating", printed)

    def test_zero_length_vectors(self):
        array, rows, printed = self.spoiled(3, left_wrist=self.xyz[3, self.names.index(
            "left_elbow")])
        self.assertEqual((rows[4][0], rows[4][21]), ("nan", "nan"))
        errors = [line for line in printed.splitlines() if line.startswith("Error calculating")]
        self.assertEqual([line.split(":")[0] for line in errors],
                         ["Error calculating left_elbow_extension_flexion for frame 3",
                          "Error calculating left_hand_extension_flexion for frame 3"])
        self.assertEqual(np.isnan(array).sum(), 2)

    def test_an_unknown_marker_fails_only_its_cells(self):
        keep = [i for i, name in enumerate(self.names) if name != "nose"]
        array, _, printed = angles_of([self.names[i] for i in keep], self.xyz[:, keep])
        self.assertTrue(np.isnan(array[:, 14]).all())
        self.assertFalse(np.isnan(np.delete(array, 14, axis=1)).any())
        self.assertEqual(printed.count("Error calculating neck_rotation for frame "), 40)
        self.assertIn("Error calculating neck_rotation for frame 0: Marker nose not found.\n"
                      "Error calculating neck_rotation for frame 1:", printed)


if __name__ == "__main__":
    unittest.main()
