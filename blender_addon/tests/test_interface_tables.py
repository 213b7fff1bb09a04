"""The interface's enum items and visibility table (no Blender needed)."""

import unittest

from quiltra_blender_addon.blender_ui.properties.enum_items import (
    MOTION_PATH_TARGET_ITEMS, joint_angle_items, joint_angle_names_for_choice,
    joint_angle_parameter_items, root_bone_items, time_series_parameter_items)
from quiltra_blender_addon.blender_ui.properties.visibility_elements import (
    ViewPanelPropNamesElements)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (
    JOINT_ANGLE_NAMES)

SEGMENTS = ["left_arm", "right_arm", "left_leg", "right_leg", "neck", "spine"]


class EnumItemsTest(unittest.TestCase):
    def test_joint_angle_items(self):
        items = joint_angle_items()
        self.assertEqual(len(items), 1 + 6 + 23)
        self.assertEqual(items[0], ("all", "All", ""))
        self.assertEqual(sorted(key for key, _, _ in items[1:7]),
                         sorted(f"segment#{segment}" for segment in SEGMENTS))
        self.assertIn(("segment#left_arm", "Segment: Left Arm", ""), items)
        self.assertEqual([key for key, _, _ in items[7:]], JOINT_ANGLE_NAMES)
        self.assertEqual(items[7], ("left_elbow_extension_flexion",
                                    "Left Elbow Extension Flexion", ""))

    def test_parameter_items(self):
        gauge, plot = joint_angle_parameter_items(), time_series_parameter_items()
        self.assertEqual((len(gauge), len(plot)), (23, 24))
        self.assertEqual(plot[:23], gauge)
        self.assertEqual(plot[23], ("com#center_of_mass_z", "Center of Mass: Z Position", ""))
        labels = dict((key, label) for key, label, _ in plot)
        for key, label in (("angle#left_elbow_extension_flexion",
                            "Angle: Left Elbow Extension/Flexion"),
                           ("angle#neck_lateral_flexion", "Angle: Neck Lateral/Flexion"),
                           ("angle#neck_rotation", "Angle: Neck Rotation"),
                           ("angle#left_ankle_dorsiflexion_plantarflexion",
                            "Angle: Left Ankle Dorsiflexion/Plantarflexion")):
            self.assertEqual(labels[key], label)

    def test_joint_angle_choices(self):
        self.assertEqual(joint_angle_names_for_choice("all"), JOINT_ANGLE_NAMES)
        self.assertEqual(sorted(joint_angle_names_for_choice("segment#left_arm")),
                         sorted(["left_elbow_extension_flexion", "left_shoulder_extension_flexion",
                                 "left_shoulder_abduction_adduction",
                                 "left_hand_extension_flexion"]))
        self.assertEqual(joint_angle_names_for_choice("neck_rotation"), ["neck_rotation"])

    def test_root_bone_order(self):
        cases = {
            "root then pelvis": (["root", "spine", "pelvis", "thigh.R"],
                                 ["pelvis", "Armature_origin", "root", "spine", "thigh.R"]),
            "pelvis only": (["spine", "pelvis"], ["pelvis", "Armature_origin", "spine"]),
            "neither": (["hips", "spine"], ["Armature_origin", "hips", "spine"]),
            "no bones": ([], ["Armature_origin"]),
        }
        for name, (bones, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual([key for key, _, _ in root_bone_items(bones)], expected)

    def test_motion_path_targets(self):
        keys = [key for key, _, _ in MOTION_PATH_TARGET_ITEMS]
        self.assertEqual(len(keys), 20)
        self.assertEqual(keys[:5], ["center_of_mass_mesh", "head_center", "neck_center",
                                    "hips_center", "left_shoulder"])
        self.assertEqual(MOTION_PATH_TARGET_ITEMS[11], ("left_foot_index", "Left Foot Index", ""))
        self.assertEqual(MOTION_PATH_TARGET_ITEMS[19],
                         ("right_foot_index", "Right Foot Index", ""))


class VisibilityTableTest(unittest.TestCase):
    def test_patterns(self):
        elements = {element.toggle: element for element in ViewPanelPropNamesElements}
        self.assertEqual(len(elements), 9)
        cases = [("show_armature", "walk.slow_rig", True),
                 ("show_armature", "walk.slow_rig.001", True),
                 ("show_armature", "walk.slow_rig_copy", False),
                 ("show_tracked_points", "empties_parent.002", True),
                 ("show_center_of_mass", "center_of_mass_mesh", True),
                 ("show_videos", "video_0", False)]
        for toggle, name, expected in cases:
            with self.subTest(toggle=toggle, name=name):
                self.assertEqual(elements[toggle].matches(name), expected)
        self.assertEqual([e.toggle for e in ViewPanelPropNamesElements if e.default],
                         ["show_armature", "show_tamsel_mesh", "show_tracked_points",
                          "show_rigid_bodies", "show_center_of_mass", "show_videos"])


if __name__ == "__main__":
    unittest.main()
