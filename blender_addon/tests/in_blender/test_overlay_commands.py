"""The overlay, centre-of-mass projection and base-of-support commands, with the add-on enabled
from a user scripts folder and the fixture loaded through Load Data."""

import contextlib
import io
import shutil
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from in_blender.addon_install import install_and_enable


def setUpModule():
    install_and_enable()


@contextlib.contextmanager
def quietly():
    """Yields the text printed inside the block."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        yield output


def scene():
    return bpy.context.scene


def overlay_settings():
    return scene().quiltra_ui_properties.add_data_overlays_properties


def manager():
    return scene().quiltra_overlay_manager


class CommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from fixtures.synthetic_recording import write_synthetic_recording

        cls.tmp = tempfile.TemporaryDirectory()
        with quietly():
            bpy.ops.quiltra._clear_scene()
            cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="take")
            scene().quiltra_properties.recording_path = str(cls.recording.path)
            bpy.ops.quiltra._load_data()
        cls.data_parent = bpy.data.objects[scene().quiltra_properties.scope_data_parent]

    @classmethod
    def tearDownClass(cls):
        bpy.ops.quiltra._clear_all_data_overlays()
        cls.tmp.cleanup()

    def setUp(self):
        bpy.ops.quiltra._clear_all_data_overlays()
        scene().quiltra_properties.recording_path = str(self.recording.path)
        overlay_settings().common_viewport_position = "HORIZONTALLY_ALIGNED"

    def test_base_of_support_makes_the_projection_it_lacks(self):
        ui = scene().quiltra_ui_properties
        with quietly() as printed:
            self.assertEqual(bpy.ops.quiltra._add_base_of_support(), {"FINISHED"})
            self.assertEqual(bpy.ops.quiltra._add_com_vertical_projection(), {"FINISHED"})
        self.assertIn("Adding Base of Support.......", printed.getvalue())
        self.assertEqual(printed.getvalue().count(
            "COM Vertical Projection already exists, returning..."), 1)
        names = sorted(child.name for child in self.data_parent.children)
        self.assertEqual([n for n in names if "com_vertical" in n], ["com_vertical_projection"])
        self.assertEqual([n for n in names if "base_of_support" in n], ["base_of_support"])
        self.assertTrue(ui.show_com_vertical_projection and ui.show_base_of_support)
        projection = bpy.data.objects["com_vertical_projection"]
        self.assertEqual([m.name for m in projection.data.materials],
                         ["com_vertical_projection_Neutral", "com_vertical_projection_In_BOS",
                          "com_vertical_projection_Out_BOS"])
        np.testing.assert_allclose(projection.data.materials[0].diffuse_color,
                                   ui.com_vertical_projection_neutral_color)
        tree = bpy.data.objects["base_of_support"].modifiers[0].node_group
        self.assertAlmostEqual(tree.nodes["Mesh Circle_right_heel"].inputs["Radius"]
                               .default_value, 0.07, places=6)

    def test_charts_are_placed_side_by_side_and_cleared(self):
        settings = overlay_settings()
        settings.time_series_plot_parameter = "com#center_of_mass_z"
        with quietly() as printed:
            self.assertEqual(bpy.ops.quiltra._add_rom_gauge(), {"FINISHED"})
            self.assertEqual(bpy.ops.quiltra._add_time_series_plot(), {"FINISHED"})
        self.assertEqual(printed.getvalue().count("Adding Data Overlay......."), 2)
        gauge, plot = manager().overlays
        self.assertEqual((gauge.position, gauge.size, plot.position, plot.size),
                         ((10, 10), (400, 300), (420, 10), (400, 300)))
        self.assertEqual((gauge.name, gauge.plot_title, gauge.column_index),
                         ("left_elbow_extension_flexion", "Left Elbow Extension Flexion", 0))
        self.assertEqual((plot.plot_title, plot.value_unit, plot.window_size),
                         ("Center Of Mass Z", "mm", 200))
        np.testing.assert_allclose(plot.time_series_data,
                                   self.recording.center_of_mass_mm[:, 0, 2])
        self.assertTrue(manager().enabled)
        for _ in range(2):
            with quietly() as printed:
                self.assertEqual(bpy.ops.quiltra._clear_all_data_overlays(), {"FINISHED"})
            self.assertIn("Clearing All Data Overlays.......", printed.getvalue())
            self.assertEqual((manager().overlays, manager().enabled), ([], False))

    def test_bad_input_adds_nothing(self):
        output = self.recording.path / "output_data"
        broken = Path(self.tmp.name) / "broken"
        shutil.copytree(self.recording.path, broken)
        scene().quiltra_properties.recording_path = str(broken)
        (broken / "output_data" / "joint_angles.csv").write_text("neck_rotation,spine_rotation\n")
        cases = [
            ("a missing parameter", "_add_rom_gauge",
             "Parameter 'left_elbow_extension_flexion' not found in CSV file."),
            ("no joint-angle files", "_add_time_series_plot", "Error reading CSV file: "),
            ("no centre-of-mass array", "_add_time_series_plot", "No such file"),
            ("no recording", "_add_rom_gauge", "^Error: No recording loaded: load a recording "
                                               "first$"),
            ("no recording", "_add_time_series_plot", "^Error: No recording loaded: load a "
                                                      "recording first$"),
        ]
        for label, command, message in cases:
            with self.subTest(label, command=command):
                if label == "no recording":
                    scene().quiltra_properties.recording_path = ""
                if label == "no joint-angle files":
                    (broken / "output_data" / "joint_angles.csv").unlink()
                if label == "no centre-of-mass array":
                    overlay_settings().time_series_plot_parameter = "com#center_of_mass_z"
                    (broken / "output_data" /
                     "mediapipe_body_total_body_center_of_mass.npy").unlink()
                with quietly(), self.assertRaisesRegex(RuntimeError, message):
                    getattr(bpy.ops.quiltra, command)()
                self.assertEqual((manager().overlays, manager().horizontal_overlays,
                                  manager().enabled), ([], [], False))
        self.assertTrue((output / "joint_angles.csv").is_file())


if __name__ == "__main__":
    unittest.main()
