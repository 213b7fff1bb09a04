"""Synonymous bone names, bone matching, rotation limits and the retargeting's axis maths."""

import math
import unittest

import numpy as np

from quiltra_blender_addon.core_functions.retarget.axis_maths import (
    adjust_axis, roll_alignment_angle)
from quiltra_blender_addon.core_functions.retarget.bone_matching import (
    find_matching_bone_in_target_list)
from quiltra_blender_addon.data_models.armatures.armature_definitions import armature_quiltra
from quiltra_blender_addon.data_models.armatures.retarget_tables import (
    BONE_ROTATION_LIMITS, COMMON_BONE_NAMES)

NAME_ROWS = {
    1: ["pelvis", "Hips", "mixamorig:Hips"],
    2: ["spine", "Spine", "mixamorig:Spine", "spine1"],
    3: ["spine.001", "Spine1", "mixamorig:Spine1", "spine3"],
    4: ["neck", "Neck", "mixamorig:Neck", "neck1"],
    5: ["head", "Head", "mixamorig:Head", "face", "head"],
    6: ["shoulder.R", "r_shoulder"],
    7: ["shoulder.L", "l_shoulder"],
    8: ["upper_arm.R", "RightArm", "mixamorig:RightArm", "r_upperarm"],
    11: ["forearm.L", "LeftForeArm", "mixamorig:LeftForeArm", "l_forearm"],
    15: ["thigh.L", "LeftUpLeg", "mixamorig:LeftUpLeg", "l_thigh"],
    16: ["shin.R", "RightLeg", "mixamorig:RightLeg", "r_shin"],
    19: ["foot.L", "LeftFoot", "mixamorig:LeftFoot", "l_foot"],
    20: ["thumb.01.R", "RightHandThumb1", "mixamorig:RightHandThumb1", "r_thumb1"],
    24: ["f_index.02.R", "RightHandIndex2", "mixamorig:RightHandIndex2", "r_index2"],
    28: ["f_middle.03.R", "RightHandMiddle3", "mixamorig:RightHandMiddle3", "r_mid3"],
    35: ["thumb.01.L", "LeftHandThumb1", "mixamorig:LeftHandThumb1", "l_thumb1"],
    43: ["f_middle.03.L", "LeftHandMiddle3", "mixamorig:LeftHandMiddle3", "l_mid3"],
    49: ["f_pinky.03.L", "LeftHandPinky3", "mixamorig:LeftHandPinky3", "l_pinky3"],
}

LIMIT_ROWS = {
    "upper_arm.R": [[-60, 180], [-150, 150], [-70, 130]],
    "upper_arm.L": [[-60, 180], [-150, 150], [-130, 70]],
    "forearm.L": [[0, 150], [-150, 150], [0, 0]],
    "palm.03.R": [[-5, 5], [-1, 1], [-5, 5]],
    "f_index.01.R": [[-80, 30], [-1, 1], [-20, 25]],
    "f_middle.01.L": [[-80, 30], [-1, 1], [-25, 20]],
    "f_ring.01.R": [[-80, 30], [-1, 1], [-25, 20]],
    "f_pinky.01.L": [[-80, 30], [-1, 1], [-20, 25]],
    "f_ring.02.L": [[-120, 0], [-1, 1], [0, 0]],
    "f_pinky.03.R": [[-80, 0], [-1, 1], [0, 0]],
    "thigh.R": [[-120, 30], [-45, 60], [-20, 20]],
    "thigh.L": [[-120, 30], [-60, 45], [-20, 20]],
    "shin.L": [[0, 140], [0, 0], [0, 0]],
    "foot.R": [[-20, 55], [-15, 30], [-10, 20]],
    "foot.L": [[-20, 55], [-30, 15], [-20, 10]],
}


class RetargetTablesTest(unittest.TestCase):
    def test_bone_name_rows(self):
        self.assertEqual(len(COMMON_BONE_NAMES), 49)
        for number, row in NAME_ROWS.items():
            with self.subTest(row=number):
                self.assertEqual(COMMON_BONE_NAMES[number - 1], row)
        self.assertTrue(all(len(row) == 4 for row in COMMON_BONE_NAMES[7:]))
        own_names = [row[3] if number == 5 else row[0]
                     for number, row in enumerate(COMMON_BONE_NAMES, start=1)]
        self.assertEqual(len(set(own_names)), 49)
        # Every named rig bone is one of the rig's bones.
        self.assertLessEqual(set(own_names), set(armature_quiltra))

    def test_rotation_limit_rows(self):
        self.assertEqual(len(BONE_ROTATION_LIMITS), 42)
        order = ["upper_arm", "forearm"]
        for finger, palm in (("index", 1), ("middle", 2), ("ring", 3), ("pinky", 4)):
            order += [f"palm.0{palm}"] + [f"f_{finger}.0{k}" for k in (1, 2, 3)]
        order += ["thigh", "shin", "foot"]
        self.assertEqual(list(BONE_ROTATION_LIMITS),
                         [f"{bone}.{side}" for side in "RL" for bone in order])
        for bone, limits in LIMIT_ROWS.items():
            with self.subTest(bone):
                self.assertEqual(BONE_ROTATION_LIMITS[bone], limits)
        self.assertFalse(any(name.startswith("thumb") for name in BONE_ROTATION_LIMITS))
        self.assertLessEqual(set(BONE_ROTATION_LIMITS), set(armature_quiltra))

    def test_bone_matching(self):
        mixamo = ["mixamorig:Hips", "mixamorig:LeftUpLeg", "mixamorig:Head"]
        cases = [
            ("the name itself", "thigh.L", ["thigh.L", "mixamorig:LeftUpLeg"], "thigh.L"),
            ("a row's Mixamo name", "thigh.L", mixamo, "mixamorig:LeftUpLeg"),
            ("the first of two matches", "thigh.L", ["LeftUpLeg", "mixamorig:LeftUpLeg"],
             "LeftUpLeg"),
            ("the first of two matches, other order", "thigh.L",
             ["mixamorig:LeftUpLeg", "LeftUpLeg"], "mixamorig:LeftUpLeg"),
            ("the rig's face in the head row", "face", mixamo, "mixamorig:Head"),
            ("a row's plain Mixamo name", "head", ["Head"], "Head"),
            ("a short name", "mixamorig:RightHandIndex2", ["r_index2"], "r_index2"),
            ("case-insensitive", "HEAD", ["neck", "head"], "head"),
            ("case-insensitive, not in the table", "ROOT", ["root"], "root"),
            ("source prefix and left side", "Source_Arm_L", ["Arm_Left"], "Arm_Left"),
            ("underscores before capitals", "Left_Arm", ["LeftArm"], "LeftArm"),
            ("no match", "tail.001", mixamo, ""),
            ("an empty target list", "pelvis", [], ""),
        ]
        for name, bone, targets, expected in cases:
            with self.subTest(name):
                self.assertEqual(find_matching_bone_in_target_list(bone, targets), expected)


class RetargetAxisMathsTest(unittest.TestCase):
    def test_axis_conventions(self):
        vector = [1.0, 2.0, 3.0]
        cases = [(("x", "y", "z"), [1, 2, 3]), (("x", "-z", "y"), [1, -3, 2]),
                 (("-y", "x", "-x"), [-2, 1, -1])]
        for conventions, expected in cases:
            with self.subTest(conventions):
                np.testing.assert_array_equal(adjust_axis(vector, conventions), expected)
        with self.assertRaisesRegex(ValueError, "Invalid axis convention: w"):
            adjust_axis(vector, ("x", "y", "w"))

    def test_roll_alignment_angle(self):
        y = [0.0, 1.0, 0.0]
        cases = [("aligned", [1, 0, 0], [1, 0, 0], 0.0),
                 ("source turned towards -z", [0, 0, -1], [1, 0, 0], 90.0),
                 ("source turned towards +z", [0, 0, 1], [1, 0, 0], -90.0),
                 ("opposite", [-1, 0, 0], [1, 0, 0], 180.0),
                 ("a zero axis", [0, 0, 0], [1, 0, 0], 0.0)]
        for name, source_x, target_x, expected in cases:
            with self.subTest(name):
                self.assertAlmostEqual(math.degrees(roll_alignment_angle(source_x, target_x, y)),
                                       expected, places=9)


if __name__ == "__main__":
    unittest.main()
