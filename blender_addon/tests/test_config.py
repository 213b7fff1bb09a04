import unittest

from printed_output import quietly
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
    AddRig, Config, load_default_parameters_config, load_parameters_config_from_dict)


def load_printing(data):
    return quietly(load_parameters_config_from_dict, data)


class ConfigLoaderTest(unittest.TestCase):
    def test_defaults(self):
        config = load_default_parameters_config()
        self.assertEqual(config.export_3d_model.formats, ["fbx", "bvh"])
        self.assertEqual(config.add_rig.rest_pose, "tpose")
        self.assertEqual(config.reduce_shakiness.recording_fps, 30.0)
        self.assertFalse(config.motion_cleanup.apply_foot_locking)
        # Each config owns its lists.
        config.export_3d_model.formats.append("glb")
        self.assertEqual(load_default_parameters_config().export_3d_model.formats, ["fbx", "bvh"])

    def test_maps_that_give_the_defaults_print_nothing(self):
        for data in (None, {}, {"not_a_section": {"x": 1}}):
            with self.subTest(data=data):
                config, printed = load_printing(data)
                self.assertEqual(config, Config())
                self.assertEqual(printed, "")

    def test_known_keys_are_taken_and_unknown_ones_dropped_with_one_line(self):
        config, printed = load_printing({
            "add_rig": {"rest_pose": "apose", "zeta": 1, "alpha": 2},
            "export_3d_model": {"formats": []},
            "motion_cleanup": {"apply_foot_locking": True},
        })
        self.assertEqual(config.add_rig, AddRig(rest_pose="apose"))
        self.assertEqual(config.export_3d_model.formats, [])
        self.assertTrue(config.motion_cleanup.apply_foot_locking)
        self.assertFalse(config.motion_cleanup.limit_hand_markers_range_of_motion)
        self.assertEqual(printed, "Ignoring unknown AddRig option(s): ['alpha', 'zeta']\n")

    def test_values_are_taken_without_a_type_check(self):
        config, _ = load_printing({"add_rig": {"keep_symmetry": "yes"}})
        self.assertEqual(config.add_rig.keep_symmetry, "yes")

    def test_a_section_that_is_not_a_map_is_kept_as_given(self):
        config, printed = load_printing({"motion_cleanup": "on"})
        self.assertEqual(config.motion_cleanup, "on")
        self.assertEqual(printed, "")
        with self.assertRaises(AttributeError):
            config.motion_cleanup.apply_foot_locking

    def test_data_that_is_not_a_map_fails(self):
        for data in ("export", ["export_3d_model"], 3):
            with self.subTest(data=data), self.assertRaises(TypeError):
                load_parameters_config_from_dict(data)


if __name__ == "__main__":
    unittest.main()
