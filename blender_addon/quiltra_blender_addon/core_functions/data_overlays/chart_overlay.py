"""What the gauge and the plot share: a titled box with a background and a border."""

from __future__ import annotations

import bpy

from . import overlay_drawing
from .overlay_component import OverlayComponent
from .overlay_layout import (
    box_outline, box_triangles, fit_title_font_size, title_area_height, title_position)

BORDER_COLOR = (0.5, 0.5, 0.5, 1.0)
VALUE_TEXT_COLOR = (1.0, 1.0, 0.0, 1.0)


class ChartOverlay(OverlayComponent):
    def __init__(self, name, position, size, plot_title, background_color, border_line_width,
                 title_height_percentage, min_font_size, max_font_size, title_fill):
        super().__init__(name, position, size)
        self.plot_title = plot_title
        self.background_color = tuple(background_color)
        self.border_line_width = border_line_width
        self.title_height_percentage = title_height_percentage
        self.min_font_size = min_font_size
        self.max_font_size = max_font_size
        self.title_area_height = title_area_height(self.size[1], title_height_percentage)
        self.font_size = self.calculate_optimal_font_size(title_fill)

    def calculate_optimal_font_size(self, fill: float) -> int:
        return fit_title_font_size(self.plot_title, overlay_drawing.measure_text, self.size[0],
                                   self.title_area_height, fill, self.min_font_size,
                                   self.max_font_size)

    def get_text_width(self, text: str, font_size: int) -> float:
        return overlay_drawing.measure_text(text, font_size)[0]

    def get_text_height(self, text: str, font_size: int) -> float:
        return overlay_drawing.measure_text(text, font_size)[1]

    def draw_text(self, text, position, color=overlay_drawing.WHITE, font_size=None):
        overlay_drawing.draw_text(text, position, color,
                                  self.font_size if font_size is None else font_size)

    def draw_background(self):
        overlay_drawing.draw_filled_box(box_triangles(self.position, self.size),
                                        self.background_color)

    def draw_border(self):
        overlay_drawing.draw_shape("LINE_STRIP", box_outline(self.position, self.size),
                                   BORDER_COLOR, self.border_line_width)

    def draw_title(self):
        if self.plot_title:
            self.draw_text(self.plot_title,
                           title_position(self.plot_title, overlay_drawing.measure_text,
                                          self.font_size, self.position, self.size,
                                          self.title_area_height))

    @staticmethod
    def current_frame() -> int:
        return bpy.context.scene.frame_current
