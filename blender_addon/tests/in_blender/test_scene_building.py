"""Scene scaffolding and keyframed empties, inside Blender."""

import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from fixtures.synthetic_recording import write_synthetic_recording
from printed_output import quietly
from quiltra_blender_addon.core_functions.empties.create_empties import (
    create_empties, create_keyframed_empty_from_3d_trajectory_data, create_quiltra_empties)
from quiltra_blender_addon.core_functions.empties.fcurves import get_fcurves_from_object_action
from quiltra_blender_addon.core_functions.setup_scene.clear_scene import clear_scene
from quiltra_blender_addon.core_functions.setup_scene.ground_plane import ground_plane_size
from quiltra_blender_addon.core_functions.setup_scene.parent_empties import create_parent_empty
from quiltra_blender_addon.core_functions.setup_scene.scene_settings import (
    set_scene_framerate, set_start_end_frame, set_viewport_to_material_preview)
from quiltra_blender_addon.data_handler.handler_singleton import load_quiltra_data

nan = float("nan")


def keys(obj):
    """frames, values (N x 3) of an object's location curves."""
    curves = sorted(get_fcurves_from_object_action(obj), key=lambda c: c.array_index)
    frames = [[p.co[0] for p in c.keyframe_points] for c in curves]
    values = np.array([[p.co[1] for p in c.keyframe_points] for c in curves]).T
    return frames, values


class SceneBuildingTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_keyframed_empty_fills_gaps_and_keys_every_frame(self):
        trajectory = np.array([[nan, 1.0, 2.0], [nan, nan, 2.5], [3.0, nan, nan],
                               [nan, 4.0, nan]])
        parent = bpy.data.objects.new("parent", None)
        quietly(set_start_end_frame, 4)
        empty = create_keyframed_empty_from_3d_trajectory_data(
            trajectory, "nose", parent_object=parent, empty_scale=0.03, empty_type="SPHERE")
        self.assertEqual((empty.name, empty.empty_display_type, empty.parent),
                         ("nose", "SPHERE", parent))
        self.assertAlmostEqual(empty.empty_display_size, 0.03, places=6)
        self.assertEqual(empty.animation_data.action.name, "nose_Action")
        curves = get_fcurves_from_object_action(empty)
        self.assertEqual([(c.data_path, c.array_index) for c in curves],
                         [("location", 0), ("location", 1), ("location", 2)])
        frames, values = keys(empty)
        self.assertEqual(frames, [[0.0, 1.0, 2.0, 3.0]] * 3)
        np.testing.assert_allclose(values, [[3.0, 1.0, 2.0], [3.0, 1.0, 2.5], [3.0, 1.0, 2.5],
                                            [3.0, 4.0, 2.5]], rtol=1e-6)

    def test_hand_series_missing_throughout_follow_the_wrist(self):
        with tempfile.TemporaryDirectory() as folder:
            recording = write_synthetic_recording(Path(folder), frames=6)
            handler, _ = quietly(load_quiltra_data, recording.path)
        wrist = handler.get_trajectory("left_wrist").copy()
        handler.quiltra_data.body.data[:, handler.body_names.index("right_wrist"), :] = nan
        parent = bpy.data.objects.new("empties_parent", None)
        origin = bpy.data.objects.new("take_origin", None)
        empties, _ = quietly(create_quiltra_empties, handler, parent, origin)

        self.assertEqual(list(empties), ["body", "hands", "other"])
        self.assertEqual(list(empties["hands"]), ["right", "left"])
        self.assertEqual(len(empties["body"]), 37)
        self.assertEqual(list(empties["other"]["center_of_mass"]), ["center_of_mass"])
        center_of_mass = empties["other"]["center_of_mass"]["center_of_mass"]
        self.assertEqual((center_of_mass.parent, center_of_mass.empty_display_type),
                         (origin, "ARROWS"))
        self.assertAlmostEqual(center_of_mass.empty_display_size, 0.09, places=6)
        left_tip = empties["hands"]["left"]["left_hand_index_finger_tip"]
        self.assertEqual((left_tip.empty_display_type, left_tip.parent), ("PLAIN_AXES", parent))
        self.assertAlmostEqual(left_tip.empty_display_size, 0.015, places=6)
        np.testing.assert_allclose(keys(left_tip)[1], wrist, rtol=1e-6)
        # Right wrist missing too: the missing right pinky tip is keyed at 0.
        np.testing.assert_array_equal(keys(empties["hands"]["right"]["right_hand_pinky_tip"])[1],
                                      np.zeros((6, 3)))
        np.testing.assert_array_equal(keys(empties["body"]["right_eye_outer"])[1],
                                      np.zeros((6, 3)))

    def test_frame_range_and_rate(self):
        _, printed = quietly(set_start_end_frame, 40)
        scene = bpy.context.scene
        self.assertEqual((scene.frame_start, scene.frame_end), (0, 39))
        self.assertEqual(printed, "Set start frame to 0 and end frame to 39\n")
        _, printed = quietly(set_scene_framerate, 29.97)
        self.assertEqual(printed, "Set scene framerate to 29.970 fps (fps=30, "
                                  "fps_base=1.001001)\n")
        self.assertEqual(scene.render.fps, 30)
        self.assertAlmostEqual(scene.render.fps / scene.render.fps_base, 29.97, places=5)
        quietly(set_scene_framerate, 0.4)
        self.assertEqual(scene.render.fps, 1)
        self.assertAlmostEqual(scene.render.fps_base, 2.5, places=6)

    def test_keys_start_at_the_scene_start_frame(self):
        bpy.context.scene.frame_start = 5
        empty = create_keyframed_empty_from_3d_trajectory_data(np.zeros((3, 3)), "m")
        self.assertEqual(keys(empty)[0][0], [5.0, 6.0, 7.0])

    def test_a_second_load_gets_suffixed_objects_and_plain_keys(self):
        data = np.zeros((2, 2, 3))
        first = create_empties(data, ["a", "b"], 0.1, "PLAIN_AXES")
        second = create_empties(data, ["a", "b"], 0.1, "PLAIN_AXES")
        self.assertEqual(list(second), ["a", "b"])
        self.assertEqual(first["a"].name, "a")
        self.assertEqual(second["a"].name, "a.001")
        repeated = create_empties(data, "c", 0.1, "PLAIN_AXES")
        self.assertEqual(list(repeated), ["c"])
        self.assertIn("c.001", bpy.data.objects)

    def test_curve_accessor_without_animation(self):
        plain = bpy.data.objects.new("plain", None)
        self.assertIsNone(get_fcurves_from_object_action(plain))
        self.assertIsNone(get_fcurves_from_object_action(None))
        plain.animation_data_create()
        self.assertIsNone(get_fcurves_from_object_action(plain))

    def test_parent_empties_sit_at_the_world_origin(self):
        bpy.context.scene.cursor.location = (1.0, 2.0, 3.0)
        origin, printed = quietly(create_parent_empty, "take_origin", "ARROWS", 1.0)
        child, printed = quietly(create_parent_empty, "empties_parent", "PLAIN_AXES", 0.3,
                                 parent_object=origin)
        self.assertEqual(tuple(origin.location), (0.0, 0.0, 0.0))
        self.assertEqual((child.parent, child.empty_display_type), (origin, "PLAIN_AXES"))
        self.assertIn("Setting parent of empties_parent to take_origin", printed)

    def test_clear_scene_without_the_interface_keeps_collections(self):
        bpy.ops.wm.read_factory_settings(use_empty=False)
        self.assertIn("Cube", bpy.data.objects)
        _, printed = quietly(clear_scene)
        self.assertTrue(printed.startswith("Clearing scene...\n"))
        self.assertEqual(len(bpy.data.objects), 0)
        self.assertIn("Collection", bpy.data.collections)

    def test_material_preview_in_the_background_changes_nothing(self):
        set_viewport_to_material_preview()

    def test_the_add_on_enables_and_disables(self):
        import addon_utils

        module = addon_utils.enable("quiltra_blender_addon", default_set=True,
                                    handle_error=lambda error: self.fail(str(error)))
        self.assertEqual(module.bl_info["blender"], (3, 0, 0))
        self.assertIn("quiltra_blender_addon", bpy.context.preferences.addons)
        addon_utils.disable("quiltra_blender_addon", default_set=True)
        self.assertNotIn("quiltra_blender_addon", bpy.context.preferences.addons)

    def test_ground_plane_size(self):
        cases = [(np.zeros((3, 1, 3)), 10.0),
                 (np.array([[[0.0, 0.0, 1.0]], [[6.0, -1.0, 1.0]]]), 12.0),
                 (np.array([[[nan, nan, nan]], [[-4.0, 0.0, 1.0]], [[4.0, 1.0, 0.0]]]), 16.0),
                 (np.full((2, 1, 3), nan), 10.0)]
        for center_of_mass, size in cases:
            with self.subTest(size=size):
                self.assertEqual(ground_plane_size(center_of_mass), size)


if __name__ == "__main__":
    unittest.main()
