"""Bone names and rest poses of the export's target skeletons."""

import math
import unittest

import numpy as np

from quiltra_blender_addon.utilities.vector_maths import distance_from_line, euler_xyz_matrix
from quiltra_blender_addon.data_models.armatures.armature_definitions import armature_quiltra
from quiltra_blender_addon.data_models.model_export.target_skeletons import (
    bone_naming_mapping, carried_naming, daz_spine_001_length, names_back,
    rest_pose_type_rotations)

RIG_BONES = set(armature_quiltra)


def _degrees(element):
    return [round(math.degrees(angle), 2) for angle in element.rotation] + [
        round(math.degrees(element.roll), 2)]


def _direction(element):
    return euler_xyz_matrix(element.rotation) @ np.array([0.0, 0.0, 1.0])


class BoneNamingTest(unittest.TestCase):
    def test_rows(self):
        metahuman, daz = bone_naming_mapping["metahuman"], bone_naming_mapping["daz_g8.1"]
        self.assertEqual(set(metahuman), RIG_BONES)
        self.assertEqual(len(set(metahuman.values())), 63)
        twists = {"forearm_twist.R", "forearm_twist.L"}
        self.assertEqual(set(daz), RIG_BONES - {"pelvis.R", "pelvis.L", "thumb.carpal.R",
                                                "thumb.carpal.L", "heel.02.R", "heel.02.L"}
                         | twists)
        self.assertEqual(len(set(daz.values())), 59)
        cases = [(metahuman, "spine.001", "spine_04"), (metahuman, "face", "head"),
                 (metahuman, "heel.02.L", "heel_l"), (metahuman, "shoulder.R", "clavicle_r"),
                 (metahuman, "thumb.carpal.R", "thumb_metacarpal_r"),
                 (metahuman, "palm.03.L", "ring_mcarpal_l"), (metahuman, "thumb.02.R", "thumb_02_r"),
                 (metahuman, "f_pinky.03.L", "pinky_03_l"), (daz, "pelvis", "hip"),
                 (daz, "f_middle.02.L", "lMid2"), (daz, "palm.04.R", "rCarpal4"),
                 (daz, "forearm_twist.L", "lForearmTwist"), (daz, "thumb.01.R", "rThumb1"),
                 (daz, "upper_arm.R", "rShldrBend")]
        for table, bone, name in cases:
            with self.subTest(bone=bone, name=name):
                self.assertEqual(table[bone], name)


class RestPoseRotationsTest(unittest.TestCase):
    def test_names_a_rig_carries(self):
        metahuman, daz = bone_naming_mapping["metahuman"], bone_naming_mapping["daz_g8.1"]
        without_hands = {name for name in RIG_BONES if not name.startswith(("f_", "thumb",
                                                                             "palm"))}
        # (bones, the naming they carry)
        cases = [(RIG_BONES, "default"), (set(), "default"),
                 (set(metahuman.values()), "metahuman"),
                 ({metahuman[name] for name in without_hands}, "metahuman"),
                 # DAZ's rest pose adds the twist bones; bones without a row keep their names.
                 ({daz.get(name, name) for name in RIG_BONES | {"forearm_twist.R"}}, "daz_g8.1"),
                 ({daz[name] for name in without_hands if name in daz}, "daz_g8.1"),
                 # Both carry "head" for "face": the other names decide.
                 ({"head", "hip"}, "daz_g8.1"), ({"head", "spine_04"}, "metahuman"),
                 # A target name beside the rig's own name it replaces: not renamed by an export.
                 (RIG_BONES | {"head"}, "default")]
        for bones, naming in cases:
            with self.subTest(bones=sorted(bones)[:4], naming=naming):
                self.assertEqual(carried_naming(bones), naming)
        self.assertEqual(names_back("default"), {})
        for target, names in bone_naming_mapping.items():
            self.assertEqual({names[own]: own for own in names}, names_back(target))

    def test_listed_rows(self):
        metahuman = rest_pose_type_rotations["metahuman"]
        daz = rest_pose_type_rotations["daz_g8.1"]
        self.assertEqual(set(metahuman), RIG_BONES)
        self.assertEqual(set(daz), RIG_BONES - {"pelvis.R", "pelvis.L", "heel.02.R", "heel.02.L"})
        cases = [(metahuman, "upper_arm.L", [-2.68, 144.75, -8.42, -130.64]),
                 (metahuman, "foot.L", [107.87, 8.94, 12.25, -90.0]),
                 (metahuman, "f_index.01.R", [139.39, -10.79, -28.65, 172.88]),
                 (daz, "shoulder.L", [31.12, 91.84, 35.2, -84.45]),
                 (daz, "thumb.01.L", [123.24, 14.45, 26.41, -40.35]),
                 (daz, "palm.01.L", [-19.69, 139.7, -50.61, -39.3])]
        for table, bone, row in cases:
            with self.subTest(bone=bone):
                self.assertEqual(_degrees(table[bone]), row)

    def test_the_hand_rule(self):
        for target, table in rest_pose_type_rotations.items():
            with self.subTest(target=target):
                # Fingers continue their metacarpal; the thumb continues thumb.01.
                for side in ("R", "L"):
                    self.assertEqual(table[f"f_middle.03.{side}"], table[f"palm.02.{side}"])
                    self.assertEqual(table[f"thumb.03.{side}"], table[f"thumb.01.{side}"])
                self.assertEqual(table["f_index.02.R"], table["palm.01.R"])
                # The four metacarpals fan out: no two point the same way.
                directions = [_direction(table[f"palm.0{n}.R"]) for n in (1, 2, 3, 4)]
                for first in range(4):
                    for second in range(first + 1, 4):
                        self.assertLess(directions[first] @ directions[second], 0.999)
                # Left rows built from mirrored listed rows mirror their right rows.
                if target != "metahuman":
                    continue
                right, left = _degrees(table["palm.03.R"]), _degrees(table["palm.03.L"])
                self.assertEqual(left, [right[0], -right[1], -right[2], -right[3]])
                mirror = np.diag([-1.0, 1.0, 1.0])
                np.testing.assert_allclose(_direction(table["f_ring.02.L"]),
                                           mirror @ _direction(table["f_ring.02.R"]), atol=1e-12)

    def test_daz_spine_length(self):
        self.assertAlmostEqual(daz_spine_001_length(0.2, 0.3), 0.3159, places=4)
        self.assertAlmostEqual(daz_spine_001_length(0.2, 0.3),
                               math.sqrt(0.04 + 0.25 - 2 * 0.2 * 0.5 * math.cos(math.pi / 10)))


class DistanceFromLineTest(unittest.TestCase):
    def test_distances_from_a_bone_axis(self):
        """Points on a forearm from (0, 0, 0) to (0.3, 0, 0), one per frame, as the export's
        check for a target on the bone's axis reads them."""
        head = np.zeros((5, 3))
        aim = np.tile([0.3, 0.0, 0.0], (5, 1))
        points = np.array([[0.3, 0.0, 0.0],  # on the wrist: a hand never seen
                           [0.15, 0.0, 0.0], [-0.2, 0.0, 0.0],  # on the line, inside and out
                           [0.3, 0.04, 0.03],  # 5 cm off it
                           [0.1, 0.0, 2e-5]])
        np.testing.assert_allclose(distance_from_line(points, head, aim),
                                   [0.0, 0.0, 0.0, 0.05, 2e-5], atol=1e-12)
        # Where the line has no direction, the distance from its one point.
        self.assertAlmostEqual(float(distance_from_line([0.0, 0.3, 0.4], [0.0] * 3, [0.0] * 3)),
                               0.5)


if __name__ == "__main__":
    unittest.main()
