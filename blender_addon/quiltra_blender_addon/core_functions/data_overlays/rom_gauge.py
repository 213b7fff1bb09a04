"""The range-of-motion gauge: one joint angle of the current frame as an arrow on a dial."""

from __future__ import annotations

import math

from ...data_models.joint_angles.rom_gauge_angle_definitions import (
    DEFAULT_ROM_GAUGE_ANGLE_DEFINITION, rom_gauge_angle_definitions)
from . import overlay_drawing
from .chart_overlay import VALUE_TEXT_COLOR, ChartOverlay
from .overlay_layout import (
    arrow_lines, circle_points, clamped_font_size, frame_value, gauge_layout, load_series,
    normalised)
from .overlay_layout import rotate_vector_2d as _rotate

DIAL_COLOR = (0.7, 0.7, 0.7, 1.0)
PROXIMAL_SEGMENT_COLOR = (0.5, 0.5, 0.8, 1.0)
PLANE_TEXT_COLOR = (0.8, 0.8, 0.8, 1.0)


class ROMGauge(ChartOverlay):
    def __init__(self, name, data_path, column_index, position=(10, 10), size=(200, 200),
                 plot_title="ROM Gauge", background_color=(0.1, 0.1, 0.1, 0.2),
                 reference_vector_color=(0.0, 1.0, 0.0, 1.0),
                 rotation_vector_color=(1.0, 0.0, 0.0, 1.0), line_width=2.0,
                 border_line_width=1.0, title_height_percentage=0.15, min_font_size=8,
                 max_font_size=44):
        # The data first: a missing file fails before anything is measured.
        self.data_path = data_path
        self.column_index = column_index
        self.angle_data = load_series(data_path, column_index)
        super().__init__(name, position, size, plot_title, background_color, border_line_width,
                         title_height_percentage, min_font_size, max_font_size, title_fill=0.8)
        self.reference_vector_color = tuple(reference_vector_color)
        self.rotation_vector_color = tuple(rotation_vector_color)
        self.line_width = line_width
        definition = rom_gauge_angle_definitions.get(name, DEFAULT_ROM_GAUGE_ANGLE_DEFINITION)
        self.reference_vector = normalised(definition["reference_vector"])
        self.proximal_segment_vector = normalised(definition["proximal_segment_vector"])
        self.rotation_plane_name = definition["rotation_plane_name"]
        self.rotation_direction = definition["rotation_direction"]
        layout = gauge_layout(self.position, self.size, title_height_percentage)
        self.gauge_area_height = layout.gauge_area_height
        self.gauge_center_x, self.gauge_center_y = layout.gauge_center
        self.gauge_radius = layout.gauge_radius

    def get_current_angle(self) -> float:
        """Radians at the scene's current frame; 0 past either end of the data."""
        value = frame_value(self.angle_data, self.current_frame())
        return 0.0 if value is None else math.radians(value)

    @staticmethod
    def rotate_vector_2d(vector, angle):
        return _rotate(vector, angle)

    def draw_gauge_circle(self):
        overlay_drawing.draw_shape(
            "LINE_STRIP",
            circle_points((self.gauge_center_x, self.gauge_center_y), self.gauge_radius),
            DIAL_COLOR)

    def draw_vector(self, vector, color, line_width=None, arrowhead=True):
        overlay_drawing.draw_shape(
            "LINES", arrow_lines((self.gauge_center_x, self.gauge_center_y), vector,
                                 self.gauge_radius, arrowhead),
            color, self.line_width if line_width is None else line_width)

    def draw(self):
        if not self.visible:
            return
        self.draw_background()
        self.draw_gauge_circle()
        angle = self.get_current_angle()
        if self.proximal_segment_vector is not None:
            self.draw_vector(self.proximal_segment_vector, PROXIMAL_SEGMENT_COLOR, 1.0,
                             arrowhead=False)
        self.draw_vector(self.reference_vector, self.reference_vector_color)
        # A missing value (NaN) draws no arrow and no value.
        if math.isfinite(angle):
            self.draw_vector(self.rotate_vector_2d(self.reference_vector,
                                                   angle * self.rotation_direction),
                             self.rotation_vector_color)
        self.draw_title()
        if math.isfinite(angle):
            self.draw_text(f"{math.degrees(angle):.1f}°",
                           (self.position[0] + 5, self.position[1] + 15), VALUE_TEXT_COLOR,
                           self.value_font_size())
        plane_size = clamped_font_size(0.08, self.gauge_area_height, self.min_font_size,
                                       self.max_font_size)
        plane_width = self.get_text_width(self.rotation_plane_name, plane_size)
        self.draw_text(self.rotation_plane_name,
                       (self.position[0] + self.size[0] - plane_width - 5, self.position[1] + 15),
                       PLANE_TEXT_COLOR, plane_size)
        self.draw_border()

    def value_font_size(self) -> int:
        return clamped_font_size(0.1, self.gauge_area_height, self.min_font_size,
                                 self.max_font_size)
