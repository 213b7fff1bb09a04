"""The overlay charts built inside Blender, with Blender's own font measuring the titles."""

import math
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from quiltra_blender_addon.core_functions.data_overlays.overlay_drawing import measure_text
from quiltra_blender_addon.core_functions.data_overlays.rom_gauge import ROMGauge
from quiltra_blender_addon.core_functions.data_overlays.time_series_plot import TimeSeriesPlot


class OverlayChartsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.angles = folder / "joint_angles.npy"
        angles = np.zeros((40, 23))
        angles[:, 6] = np.linspace(-30.0, 60.0, 40)
        angles[10:15, 6] = np.nan
        np.save(cls.angles, angles)
        cls.center_of_mass = folder / "com.npy"
        np.save(cls.center_of_mass, np.arange(120.0).reshape(40, 1, 3))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        bpy.context.scene.frame_current = 0

    def test_a_400_by_300_gauge(self):
        gauge = ROMGauge("left_knee_extension_flexion", self.angles, 6, size=(400, 300),
                         plot_title="Left Knee Extension Flexion")
        self.assertEqual((gauge.title_area_height, gauge.gauge_area_height, gauge.gauge_radius),
                         (45, 255, 102.0))
        self.assertEqual(gauge.value_font_size(), 25)
        self.assertEqual((gauge.gauge_center_x, gauge.gauge_center_y), (210.0, 137.5))
        # The fitted title is the largest size that fits the band and the width.
        width, height = measure_text(gauge.plot_title, gauge.font_size)
        self.assertTrue(width <= 360 and height <= 36)
        larger = measure_text(gauge.plot_title, gauge.font_size + 1)
        self.assertTrue(larger[0] > 360 or larger[1] > 36)
        self.assertEqual(gauge.reference_vector, (0.0, -1.0))
        self.assertEqual(gauge.rotation_direction, 1)

    def test_the_gauge_reads_the_current_frame(self):
        gauge = ROMGauge("left_knee_extension_flexion", self.angles, 6)
        for frame, expected in ((0, -30.0), (39, 60.0), (40, 0.0)):
            bpy.context.scene.frame_current = frame
            self.assertAlmostEqual(math.degrees(gauge.get_current_angle()), expected)
        np.testing.assert_allclose(gauge.rotate_vector_2d((0.0, -1.0), math.pi / 2), (1.0, 0.0),
                                   atol=1e-12)

    def test_an_unknown_angle_and_a_long_title(self):
        gauge = ROMGauge("elbow", self.angles, 6, plot_title="X" * 300)
        self.assertEqual((gauge.reference_vector, gauge.proximal_segment_vector,
                          gauge.rotation_plane_name, gauge.rotation_direction),
                         ((1.0, 0.0), None, "Unknown Plane", 1))
        self.assertEqual(gauge.font_size, 8)

    def test_plot_series_range_and_window(self):
        plot = TimeSeriesPlot("left_knee_extension_flexion", self.angles, 6, window_size=20)
        self.assertEqual((plot.y_min, plot.y_max), (-39.0, 69.0))
        self.assertEqual(plot.font_size, 8)  # an empty title
        frames, values = plot.get_window_data(39)
        np.testing.assert_array_equal(frames, np.arange(29, 40))
        self.assertEqual(values[-1], 60.0)
        height = TimeSeriesPlot("center_of_mass_z", self.center_of_mass, 2, value_unit="mm")
        np.testing.assert_array_equal(height.time_series_data, np.arange(2.0, 120.0, 3.0))

    def test_a_missing_array_fails_construction(self):
        for chart in (ROMGauge, TimeSeriesPlot):
            with self.assertRaises(FileNotFoundError):
                chart("left_knee_extension_flexion", Path(self.tmp.name) / "none.npy", 0)


if __name__ == "__main__":
    unittest.main()
