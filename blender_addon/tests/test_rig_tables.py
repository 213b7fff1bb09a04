"""Armature, pose and constraint tables, the rest geometry and the bone data table's files."""

import copy
import csv
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation

from printed_output import quietly
from quiltra_blender_addon.core_functions.bone_data.bone_data_table import (
    BONE_DATA_FIELDS, README_FILE_NAME, write_bone_data_csv, write_bone_data_readme)
from quiltra_blender_addon.core_functions.rig.rest_geometry import (
    LEG_BONES, pelvis_height, pose_from_rest_pose, rest_geometry)
from quiltra_blender_addon.data_models.armatures.armature_definitions import (
    QUILTRA_ARMATURE, ROOT_BONE_NAME, ArmatureType, armature_quiltra, bone_name_map)
from quiltra_blender_addon.data_models.armatures.bone_constraints import (
    _BONE_CONSTRAINT_DEFINITIONS, ConstraintType, LimitRotationConstraint, LockedTrackConstraint,
    TrackAxis, get_bone_constraint_definitions)
from quiltra_blender_addon.data_models.armatures.pose_definitions import (
    QUILTRA_APOSE, QUILTRA_TPOSE, PoseType, pose_id, quiltra_apose, quiltra_tpose)
from quiltra_blender_addon.data_models.skeleton.bone_definitions import get_bone_definitions
from quiltra_blender_addon.utilities.vector_maths import euler_xyz_matrix

HAND_WORDS = ("palm", "thumb", "index", "middle", "ring", "pinky")
# Bones whose rows differ between the two rest poses.
ARM_STEMS = ("upper_arm", "forearm", "hand", "thumb", "palm", "f_")


def is_hand(name):
    return any(word in name for word in HAND_WORDS)


def mirror(name):
    return name[:-1] + {"R": "L", "L": "R"}[name[-1]]


def example_bone_data(**medians):
    """The worked example: 0.1 m for every bone but the legs."""
    data = {name: {"median": 0.1} for name in get_bone_definitions()}
    data.update({"thigh.R": {"median": 0.45}, "thigh.L": {"median": 0.45},
                 "shin.R": {"median": 0.4}, "shin.L": {"median": 0.4},
                 "foot.R": {"median": 0.2}, "foot.L": {"median": 0.2}})
    data.update({name: {"median": value} for name, value in medians.items()})
    return data


def direction(bone):
    vector = bone.tail - bone.head
    return vector / np.linalg.norm(vector)


class TablesTest(unittest.TestCase):
    def test_the_same_63_names_in_the_stated_orders(self):
        names = list(armature_quiltra)
        self.assertEqual(len(names), 63)
        self.assertEqual(names[:7], ["pelvis", "pelvis.R", "pelvis.L", "spine", "spine.001",
                                     "neck", "face"])
        self.assertEqual(names[-8:], ["thigh.R", "thigh.L", "shin.R", "shin.L", "foot.R",
                                      "foot.L", "heel.02.R", "heel.02.L"])
        # Sided bones come in .R/.L pairs; every parent comes first and is of the same side.
        for index, name in enumerate(names[7:], start=7):
            self.assertEqual(name[-2:], ".R" if index % 2 else ".L", name)
            parent = armature_quiltra[name].parent_bone
            self.assertLess(names.index(parent), index, name)
            if parent not in ("spine.001",):
                self.assertEqual(parent[-2:], name[-2:], name)
        self.assertEqual(armature_quiltra["pelvis"].parent_bone, ROOT_BONE_NAME)
        # The marker skeleton has every rig bone but pelvis and face.
        self.assertEqual(set(names) - set(get_bone_definitions()), {"pelvis", "face"})

        self.assertEqual(list(quiltra_tpose), names)
        self.assertEqual(list(quiltra_apose), names)
        self.assertEqual(bone_name_map[QUILTRA_ARMATURE], {name: name for name in names})

        constraint_names = list(_BONE_CONSTRAINT_DEFINITIONS)
        body = [name for name in names if not is_hand(name)]
        self.assertEqual(len(body), 23)
        self.assertEqual(set(constraint_names[:23]), set(body))
        self.assertEqual(constraint_names[:7], names[:7])
        self.assertEqual(constraint_names[23:43],
                         [name for name in names if is_hand(name) and name.endswith(".R")])
        self.assertEqual(constraint_names[43:],
                         [name for name in names if is_hand(name) and name.endswith(".L")])
        self.assertIs(ArmatureType.QUILTRA, armature_quiltra)
        self.assertIs(PoseType.QUILTRA_APOSE, quiltra_apose)

    def test_attachment_rows(self):
        for name, (connected, position, length) in {
                "pelvis": (False, "head", 0.05), "pelvis.L": (False, "head", 0.0),
                "spine": (False, "head", 0.0), "spine.001": (True, "tail", 0.0),
                "face": (True, "tail", 0.1), "thumb.carpal.R": (False, "head", 0.0),
                "palm.03.L": (False, "head", 0.0), "f_ring.01.L": (True, "tail", 0.0),
                "heel.02.R": (True, "tail", 0.0)}.items():
            info = armature_quiltra[name]
            self.assertEqual((info.connected, info.parent_position, info.default_length),
                             (connected, position, length), name)
        for name, parent in {"f_ring.01.L": "palm.03.L", "heel.02.R": "shin.R",
                             "thigh.L": "pelvis.L", "shoulder.R": "spine.001",
                             "thumb.02.R": "thumb.01.R"}.items():
            self.assertEqual(armature_quiltra[name].parent_bone, parent)

    def test_constraint_stacks(self):
        table = _BONE_CONSTRAINT_DEFINITIONS
        pelvis = table["pelvis"]
        self.assertEqual([(c.type, getattr(c, "target", None)) for c in pelvis],
                         [(ConstraintType.COPY_LOCATION, "hips_center"),
                          (ConstraintType.LOCKED_TRACK, "right_hip"),
                          (ConstraintType.LOCKED_TRACK, "right_hip"),
                          (ConstraintType.LOCKED_TRACK, "trunk_center")])
        self.assertEqual([c.lock_axis[QUILTRA_TPOSE].value for c in pelvis[1:]],
                         ["LOCK_Z", "LOCK_Y", "LOCK_X"])
        self.assertEqual(table["palm.01.R"][0].target, "right_hand_index_finger_mcp")
        self.assertEqual(table["f_pinky.03.L"][0].target, "left_hand_pinky_tip")
        self.assertEqual(table["hand.R"][0].target, "right_hand_middle")
        counts = {kind: 0 for kind in ConstraintType}
        for name, stack in table.items():
            for record in stack:
                counts[record.type] += 1
                if record.type == ConstraintType.DAMPED_TRACK:
                    self.assertEqual(record.track_axis, TrackAxis.TRACK_Y)
                if isinstance(record, LockedTrackConstraint):
                    self.assertEqual(record.influence, 1.0)
                    self.assertEqual(record.track_axis[QUILTRA_TPOSE],
                                     record.track_axis[QUILTRA_APOSE])
                    self.assertEqual(record.lock_axis[QUILTRA_TPOSE],
                                     record.lock_axis[QUILTRA_APOSE])
                if isinstance(record, LimitRotationConstraint):
                    self.assertTrue(record.use_limit_x and record.use_limit_y
                                    and record.use_limit_z)
                    self.assertEqual(record.owner_space.value, "LOCAL")
            if is_hand(name):
                self.assertEqual(len(stack), 1)
                self.assertTrue(stack[0].target.startswith(
                    "right_hand_" if name.endswith(".R") else "left_hand_"))
        self.assertEqual(sum(counts.values()) - counts[ConstraintType.LIMIT_ROTATION], 75)
        self.assertEqual(counts[ConstraintType.LIMIT_ROTATION], 15)

    def test_left_limits_mirror_the_right_in_y_and_z(self):
        table = _BONE_CONSTRAINT_DEFINITIONS
        limited = [name for name, stack in table.items() if name.endswith(".R")
                   and any(isinstance(c, LimitRotationConstraint) for c in stack)]
        self.assertEqual(len(limited), 6)
        for name in limited:
            right = next(c for c in table[name] if isinstance(c, LimitRotationConstraint))
            left = next(c for c in table[mirror(name)] if isinstance(c, LimitRotationConstraint))
            self.assertEqual((left.min_x, left.max_x), (right.min_x, right.max_x), name)
            self.assertEqual((left.min_y, left.max_y), (-right.max_y, -right.min_y), name)
            self.assertEqual((left.min_z, left.max_z), (-right.max_z, -right.min_z), name)
        upper_arm = table["upper_arm.L"][1]
        self.assertEqual((upper_arm.min_y, upper_arm.max_y), (-180, 98))

    def test_the_a_pose_differs_only_in_the_arm_rows(self):
        differing = {name for name in armature_quiltra
                     if quiltra_tpose[name] != quiltra_apose[name]}
        self.assertEqual(differing, {name for name in armature_quiltra
                                     if name.startswith(ARM_STEMS)})
        self.assertEqual(len(differing), 2 * 23)
        for name in differing:
            t_pose, a_pose = quiltra_tpose[name], quiltra_apose[name]
            self.assertAlmostEqual(abs(math.degrees(t_pose.rotation[1])), 90.0)
            self.assertAlmostEqual(abs(math.degrees(a_pose.rotation[1])), 135.0)
            self.assertEqual((t_pose.rotation[0], t_pose.rotation[2]),
                             (a_pose.rotation[0], a_pose.rotation[2]))
            if not name.startswith(("upper_arm", "forearm", "hand")):
                self.assertEqual(t_pose.roll, a_pose.roll, name)
        rolls = {name: (round(math.degrees(quiltra_tpose[name].roll)),
                        round(math.degrees(quiltra_apose[name].roll)))
                 for name in ("upper_arm.R", "forearm.L", "hand.R", "hand.L")}
        self.assertEqual(rolls, {"upper_arm.R": (-90, -135), "forearm.L": (90, 135),
                                 "hand.R": (-90, 0), "hand.L": (90, 0)})
        # Left bones negate the right's Y, Z and roll, but the four leg rows are shared.
        for name in (n for n in armature_quiltra if n.endswith(".R")):
            right, left = quiltra_tpose[name], quiltra_tpose[mirror(name)]
            if name.startswith(("thigh", "shin", "foot", "heel")):
                self.assertEqual(left, right)
            else:
                self.assertEqual(left.rotation, (right.rotation[0], -right.rotation[1],
                                                 -right.rotation[2]))
                self.assertEqual(left.roll, -right.roll)

    def test_copies_are_independent(self):
        first, second = get_bone_constraint_definitions(), get_bone_constraint_definitions()
        original = copy.deepcopy(_BONE_CONSTRAINT_DEFINITIONS)
        first["pelvis"][0].target = "hips_center.001"
        first["spine"][2].min_x = 0
        first["hand.R"][1].track_axis[QUILTRA_TPOSE] = TrackAxis.TRACK_X
        first["face"].append(first["face"][0])
        self.assertEqual(second, original)
        self.assertEqual(_BONE_CONSTRAINT_DEFINITIONS, original)


class RestGeometryTest(unittest.TestCase):
    def test_worked_t_pose_example(self):
        bones = rest_geometry(example_bone_data(), ArmatureType.QUILTRA, PoseType.QUILTRA_TPOSE)
        h = 0.9281
        self.assertAlmostEqual(pelvis_height(example_bone_data()), h, delta=1e-4)
        expected_tails = {"pelvis.R": (-0.1, 0, 0.9281), "thigh.R": (-0.1, -0.0079, 0.4782),
                          "shin.R": (-0.1, -0.0009, 0.0783), "foot.R": (-0.1, -0.1850, 0.0001)}
        for name, tail in expected_tails.items():
            np.testing.assert_allclose(bones[name].tail, tail, atol=1e-4, err_msg=name)
        np.testing.assert_allclose(direction(bones["forearm.R"]), (-0.9998, -0.0175, 0),
                                   atol=1e-4)
        np.testing.assert_allclose(direction(bones["face"]), (0, -0.9397, -0.3420), atol=1e-4)
        # The pelvis and face have no statistics entry: their default lengths.
        np.testing.assert_allclose(bones["pelvis"].head, (0, 0, h), atol=1e-4)
        np.testing.assert_allclose(bones["pelvis"].tail, (0, 0.05, h), atol=1e-4)
        self.assertAlmostEqual(np.linalg.norm(bones["face"].tail - bones["face"].head), 0.1)
        np.testing.assert_allclose(direction(bones["pelvis.L"]), (1, 0, 0), atol=1e-12)
        # Heads follow the table: at the parent's head or tail.
        np.testing.assert_array_equal(bones["thumb.carpal.L"].head, bones["hand.L"].head)
        np.testing.assert_array_equal(bones["thigh.L"].head, bones["pelvis.L"].tail)
        self.assertEqual((bones["pelvis"].parent, bones["spine.001"].parent), (None, "spine"))
        self.assertEqual((bones["spine"].connected, bones["neck"].connected), (False, True))
        self.assertAlmostEqual(bones["hand.R"].roll, math.radians(-90))

    def test_a_pose_upper_arms_point_45_degrees_down(self):
        bones = rest_geometry(example_bone_data(), ArmatureType.QUILTRA, PoseType.QUILTRA_APOSE)
        for name, x in (("upper_arm.R", -1), ("upper_arm.L", 1)):
            np.testing.assert_allclose(direction(bones[name]),
                                       (x * math.sqrt(0.5), 0, -math.sqrt(0.5)), atol=1e-12)

    def test_euler_order_matches_scipy(self):
        rng = np.random.default_rng(5)
        for angles in rng.uniform(-math.pi, math.pi, size=(20, 3)):
            np.testing.assert_allclose(euler_xyz_matrix(angles),
                                       Rotation.from_euler("xyz", angles).as_matrix(), atol=1e-12)

    def test_bones_without_a_usable_median_get_their_default_length(self):
        data = example_bone_data(**{"hand.L": math.nan, "upper_arm.R": None})
        del data["f_pinky.03.R"]
        data["head_nose"] = {"median": 0.2}  # no rig bone: ignored
        bones = rest_geometry(data, ArmatureType.QUILTRA, PoseType.QUILTRA_TPOSE)
        for name in ("hand.L", "upper_arm.R", "f_pinky.03.R"):
            np.testing.assert_array_equal(bones[name].tail, bones[name].head, err_msg=name)

    def test_a_leg_bone_without_a_length_is_named(self):
        for name in LEG_BONES:
            for spoil in ("nan", "missing"):
                data = example_bone_data()
                if spoil == "nan":
                    data[name] = {"median": math.nan}
                else:
                    del data[name]
                with self.subTest(name=name, spoil=spoil):
                    with self.assertRaisesRegex(ValueError, "^Cannot build the rig: no measured "
                                                f"length for leg bone {name}$"):
                        rest_geometry(data, ArmatureType.QUILTRA, PoseType.QUILTRA_TPOSE)

    def test_rest_pose_choice(self):
        self.assertIs(quietly(pose_from_rest_pose, "apose")[0], quiltra_apose)
        pose, printed = quietly(pose_from_rest_pose, "tpose")
        self.assertEqual((pose, printed), (quiltra_tpose, ""))
        pose, printed = quietly(pose_from_rest_pose, "bpose")
        self.assertIs(pose, quiltra_tpose)
        self.assertEqual(printed, "Unknown rest_pose 'bpose'; falling back to 'tpose'\n")

    def test_unknown_tables_are_refused(self):
        other_pose = dict(quiltra_tpose)
        other_pose.popitem()
        self.assertEqual(pose_id(quiltra_apose), QUILTRA_APOSE)
        with self.assertRaisesRegex(ValueError, "Invalid pose name"):
            pose_id(other_pose)
        with self.assertRaisesRegex(ValueError, "Invalid armature name"):
            rest_geometry(example_bone_data(), {"pelvis": armature_quiltra["pelvis"]},
                          quiltra_tpose)


class BoneDataFilesTest(unittest.TestCase):
    def test_csv_and_readme(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "take_bone_and_joint_data.csv"
            values = [0.0, -0.25, 1e-05, 0.1 + 0.2, float(np.float32(0.1))]
            bone = (values * 6)[:29]
            write_bone_data_csv(path, ["thigh.L", "f_pinky.01.R"], [[bone, bone], [bone, bone]])
            raw = path.read_bytes()
            with open(path, newline="") as file:
                lines = list(csv.reader(file))
            readme = write_bone_data_readme(folder).read_text()
            self.assertEqual(readme, (Path(folder) / README_FILE_NAME).read_text())
        self.assertEqual(raw.count(b"\r\n"), 3)
        self.assertNotIn(b'"', raw)
        self.assertEqual(len(BONE_DATA_FIELDS), 30)
        self.assertEqual(lines[0][:3], ["thigh.L_head_center_world_x",
                                        "thigh.L_head_center_world_y",
                                        "thigh.L_head_center_world_z"])
        self.assertEqual(lines[0][13], "thigh.L_rotation_euler_order")
        self.assertEqual(lines[0][17], "thigh.L_matrix_0_3")
        self.assertEqual(lines[0][30], "f_pinky.01.R_head_center_world_x")
        self.assertEqual(lines[0][-1], "f_pinky.01.R_matrix_3_3")
        self.assertEqual(lines[1][:5], ["0.0", "-0.25", "1e-05", "0.30000000000000004",
                                        "0.10000000149011612"])
        self.assertEqual([float(v) for v in lines[2][:5]], values)
        self.assertEqual(len(lines[2]), 60)
        self.assertEqual([lines[2][13], lines[2][43]], ["XYZ", "XYZ"])
        self.assertEqual(lines[2][12:16], ["1e-05", "XYZ", "0.30000000000000004",
                                           "0.10000000149011612"])
        self.assertEqual(lines[2][30:32], ["0.0", "-0.25"])
        self.assertTrue(readme.startswith("\n# Bone data\n"))
        for text in ("This document describes the data that is saved for each bone in the rig.",
                     "Theses are the properties of the bone object that are saved:",
                     "# Bone Properties", "## `bone.rotation_euler.order` : str",
                     "The order of the euler rotation (e.g. 'XYZ')"):
            self.assertIn(text, readme)
        self.assertEqual(readme.count("\n## "), 6)


if __name__ == "__main__":
    unittest.main()
