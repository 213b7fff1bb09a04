"""Layout of the viewport data overlays and the base of support's plane geometry, without
Blender; hull and parity checked against scipy."""

import tempfile
import unittest
from pathlib import Path

import numpy as np
from scipy.spatial import ConvexHull, Delaunay

from quiltra_blender_addon.core_functions.com_bos.hull_geometry import (
    convex_hull, is_ccw, is_point_inside_polygon)
from quiltra_blender_addon.blender_ui.overlays.overlay_manager import (
    OverlayComponent, OverlayManager)
from quiltra_blender_addon.core_functions.data_overlays.overlay_layout import (
    arrow_lines, clamped_font_size, fit_title_font_size,
    frame_value, frame_x, gauge_layout, load_series, parameter_title, plot_lines,
    read_column_names, split_parameter, title_position, value_range, window_bounds)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import joint_angles
from quiltra_blender_addon.data_models.joint_angles.rom_gauge_angle_definitions import (
    rom_gauge_angle_definitions)


def measure(text, size):
    """A stand-in font: glyphs half as wide as the size, as tall as the size."""
    return (0.5 * size * len(text), float(size))


class PlacementTest(unittest.TestCase):
    def place(self, requests, margin=10):
        """Adds overlays as the add commands do: position first, then the manager's add."""
        manager, positions = OverlayManager(), []
        for alignment, size, custom in requests:
            position = (custom if alignment == "CUSTOM"
                        else manager.get_overlay_aligned_position(alignment, margin))
            manager.add(OverlayComponent("angle", position, size), alignment)
            positions.append(position)
        self.assertEqual(len(manager.overlays), len(requests))
        return positions

    def test_cases(self):
        box = (400, 300)
        cases = [
            ("first vertical, then horizontal, then vertical",
             [("VERTICALLY_ALIGNED", box, None), ("HORIZONTALLY_ALIGNED", box, None),
              ("VERTICALLY_ALIGNED", box, None)],
             [(10, 10), (420, 10), (10, 320)]),
            ("a custom overlay anchors nothing",
             [("CUSTOM", box, (50, 60)), ("HORIZONTALLY_ALIGNED", box, None),
              ("CUSTOM", box, (700, 700)), ("HORIZONTALLY_ALIGNED", box, None)],
             [(50, 60), (10, 10), (700, 700), (420, 10)]),
            ("rows of different sizes",
             [("HORIZONTALLY_ALIGNED", (200, 150), None),
              ("HORIZONTALLY_ALIGNED", (100, 50), None),
              ("HORIZONTALLY_ALIGNED", (100, 50), None),
              ("VERTICALLY_ALIGNED", (100, 50), None)],
             [(10, 10), (220, 10), (330, 10), (10, 170)]),
        ]
        for label, requests, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.place(requests), expected)
        manager = OverlayManager()
        manager.add(OverlayComponent("angle", (1, 1), box), "HORIZONTALLY_ALIGNED")
        self.assertEqual(manager.get_overlay_aligned_position("SOMEWHERE", 7), (7, 7))

    def test_the_base_overlay_does_not_draw(self):
        overlay = OverlayComponent("left_knee_extension_flexion")
        self.assertEqual((overlay.position, overlay.size, overlay.visible),
                         ((10, 10), (200, 150), True))
        with self.assertRaises(NotImplementedError):
            overlay.draw()


class GaugeAndTextTest(unittest.TestCase):
    def test_a_400_by_300_gauge(self):
        layout = gauge_layout((10, 10), (400, 300), 0.15)
        self.assertEqual(layout.title_area_height, 45)
        self.assertEqual(layout.gauge_area_height, 255)
        self.assertAlmostEqual(layout.gauge_radius, 102.0)
        self.assertEqual(layout.gauge_center, (210.0, 137.5))
        self.assertEqual(clamped_font_size(0.1, layout.gauge_area_height, 8, 44), 25)
        self.assertEqual(clamped_font_size(0.08, layout.gauge_area_height, 8, 44), 20)

    def test_title_font_fitting(self):
        # (title, box width, band, fill, expected)
        cases = [
            ("", 400, 45, 0.8, 8),
            ("Left Knee", 400, 45, 0.8, 36),           # height bound: 0.8 × 45
            ("Left Knee", 400, 45, 0.6, 27),
            ("Left Elbow Extension Flexion", 400, 45, 0.8, 25),  # width: 28 × 12.5 < 360
            ("X" * 500, 400, 45, 0.8, 8),              # too long even at 8: overflows at 8
            ("Neck", 400, 2000, 0.8, 44),              # the maximum caps it
        ]
        for title, width, band, fill, expected in cases:
            with self.subTest(title=title[:30], fill=fill):
                self.assertEqual(fit_title_font_size(title, measure, width, band, fill, 8, 44),
                                 expected)

    def test_title_sits_centred_in_the_band(self):
        x, y = title_position("Neck", measure, 20, (10, 10), (400, 300), 45)
        self.assertEqual((x, y), (10 + (400 - 40) / 2, 10 + 300 - 45 + (45 - 20) / 2))

    def test_arrow_head_strokes(self):
        lines = arrow_lines((0.0, 0.0), (0.0, -1.0), 100.0)
        self.assertEqual(len(lines), 6)
        np.testing.assert_allclose(lines[1], (0.0, -100.0), atol=1e-12)
        heads = np.array(lines[3::2]) - np.array(lines[1])
        np.testing.assert_allclose(np.linalg.norm(heads, axis=1), [20.0, 20.0])
        # Both strokes point back towards the centre, one to each side.
        self.assertTrue(np.all(heads[:, 1] > 0))
        self.assertAlmostEqual(heads[0, 0], -heads[1, 0])

    def test_parameter_names(self):
        self.assertEqual(parameter_title("left_elbow_extension_flexion"),
                         "Left Elbow Extension Flexion")
        self.assertEqual(split_parameter("com#center_of_mass_z"), ("com", "center_of_mass_z"))
        self.assertEqual(split_parameter("angle#neck_rotation"), ("angle", "neck_rotation"))

    def test_the_gauge_table_covers_every_joint_angle(self):
        rotations = {"left_shoulder_rotation", "right_shoulder_rotation", "left_hip_rotation",
                     "right_hip_rotation", "spine_rotation"}
        self.assertEqual(set(rom_gauge_angle_definitions), set(joint_angles) | rotations)
        self.assertEqual(len(rom_gauge_angle_definitions), 28)
        row = rom_gauge_angle_definitions["right_ankle_dorsiflexion_plantarflexion"]
        self.assertEqual(row, {"reference_vector": (1, 0), "proximal_segment_vector": (0, 1),
                               "rotation_plane_name": "Sagittal Plane",
                               "rotation_direction": 1})
        self.assertIsNone(rom_gauge_angle_definitions["neck_rotation"]
                          ["proximal_segment_vector"])


class TimeSeriesTest(unittest.TestCase):
    def test_window(self):
        # (frame, values, window, first, end): marker at the left edge at frame 0, on the right
        # edge at the last row's frame, and none past it.
        cases = [(0, 300, 200, 0, 100), (150, 300, 200, 50, 250), (299, 300, 200, 199, 300),
                 (300, 300, 200, 200, 300), (5, 300, 11, 0, 10), (0, 1, 200, 0, 1)]
        for frame, count, window, first, end in cases:
            with self.subTest(frame=frame, count=count, window=window):
                self.assertEqual(window_bounds(frame, count, window), (first, end))
        self.assertEqual(frame_x(0, 0, 99, 10, 400), 10)
        self.assertEqual(frame_x(299, 199, 299, 10, 400), 410)

    def test_value_range(self):
        cases = [
            ("positive", [10.0, 20.0], (9.0, 21.0)),
            ("negative", [-20.0, -10.0], (-21.0, -9.0)),
            ("across zero", [-5.0, 15.0], (-7.0, 17.0)),
            ("constant", [3.0, 3.0, 3.0], (2.0, 4.0)),
            ("constant zero", [0.0, 0.0], (-1.0, 1.0)),
            ("gappy", [np.nan, 10.0, np.nan, 20.0, np.inf], (9.0, 21.0)),
            ("nothing seen", [np.nan, np.nan], (-1.0, 1.0)),
        ]
        for label, values, expected in cases:
            with self.subTest(label):
                low, high = value_range(np.array(values))
                self.assertLess(low, high)
                np.testing.assert_allclose((low, high), expected)

    def test_plot_line_spans_the_box_and_breaks_at_gaps(self):
        values = np.array([0.0, 10.0, np.nan, 20.0, 30.0, -100.0])
        strips = plot_lines(values, 40, (10, 20), (500, 300), 255, (0.0, 20.0))
        self.assertEqual(len(strips), 2)
        np.testing.assert_allclose(strips[0], [(10, 20), (110, 147.5)])
        # Values outside the range lie on the nearer edge; the last frame on the right edge.
        np.testing.assert_allclose(strips[1], [(310, 275), (410, 275), (510, 20)])

    def test_frame_value(self):
        series = np.array([1.5, 2.5])
        self.assertEqual([frame_value(series, f) for f in (-1, 0, 1, 2)], [None, 1.5, 2.5, None])


class DataFilesTest(unittest.TestCase):
    def test_series_from_angle_columns_and_centre_of_mass(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            angles = np.arange(12.0).reshape(4, 3)
            np.save(folder / "angles.npy", angles)
            com = np.arange(24.0).reshape(4, 1, 6)[:, :, :3]
            np.save(folder / "com.npy", com)
            (folder / "angles.csv").write_text(" a,b,c \n0,1,2\n")
            np.testing.assert_array_equal(load_series(folder / "angles.npy", 1), [1, 4, 7, 10])
            np.testing.assert_array_equal(load_series(folder / "com.npy", 2), [2, 8, 14, 20])
            self.assertEqual(read_column_names(folder / "angles.csv"), ["a", "b", "c"])
            with self.assertRaises(FileNotFoundError):
                load_series(folder / "missing.npy", 0)


class HullGeometryTest(unittest.TestCase):
    def test_hull_cases(self):
        square = [(0, 0), (1, 0), (1, 1), (0, 1)]
        cases = [
            ("square with an inner point", square + [(0.5, 0.5)], [(0, 0), (1, 0), (1, 1), (0, 1)]),
            ("collinear points dropped", [(0, 0), (1, 0), (2, 0), (2, 2), (0, 2), (1, 2)],
             [(0, 0), (2, 0), (2, 2), (0, 2)]),
            ("triangle, shuffled", [(2, 2), (0, 0), (4, 0)], [(0, 0), (4, 0), (2, 2)]),
            ("duplicates", [(0, 0), (0, 0), (3, 0), (0, 3), (3, 0)], [(0, 0), (3, 0), (0, 3)]),
        ]
        for label, points, expected in cases:
            with self.subTest(label):
                self.assertEqual(convex_hull(points), [tuple(map(float, p)) for p in expected])
        self.assertTrue(is_ccw((0, 0), (1, 0), (1, 1)))
        self.assertFalse(is_ccw((0, 0), (1, 0), (2, 0)))
        self.assertFalse(is_ccw((0, 0), (1, 1), (1, 0)))

    def test_hull_and_parity_against_scipy(self):
        rng = np.random.default_rng(7)
        for trial in range(20):
            points = rng.normal(size=(rng.integers(3, 40), 2))
            hull = convex_hull(points)
            reference = ConvexHull(points)
            expected = [tuple(points[i]) for i in reference.vertices]  # counter-clockwise
            start = expected.index(hull[0])
            self.assertEqual(hull, expected[start:] + expected[:start])
            queries = rng.normal(size=(200, 2)) * 1.5
            inside = Delaunay(points).find_simplex(queries) >= 0
            for query, expected_inside in zip(queries, inside):
                self.assertEqual(is_point_inside_polygon(query, hull), expected_inside)

    def test_points_on_the_outline(self):
        square = [(0.0, 0.0), (2.0, 0.0), (2.0, 2.0), (0.0, 2.0)]
        cases = [
            ("on the right vertical edge", (2.0, 1.0), True),
            ("on the left vertical edge", (0.0, 1.0), False),
            ("middle", (1.0, 1.0), True),
            ("right of the square", (2.5, 1.0), False),
            ("level with the bottom edge", (1.0, 0.0), False),
            ("level with the top edge", (1.0, 2.0), True),
            ("empty polygon", (0.0, 0.0), None),
        ]
        for label, point, expected in cases:
            with self.subTest(label):
                polygon = [] if expected is None else square
                self.assertEqual(is_point_inside_polygon(point, polygon), bool(expected))


if __name__ == "__main__":
    unittest.main()
