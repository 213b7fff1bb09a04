"""The time-series plot: a sliding window of one series around the current frame."""

from __future__ import annotations

import math

import numpy as np

from . import overlay_drawing
from .chart_overlay import VALUE_TEXT_COLOR, ChartOverlay
from .overlay_layout import (
    clamped_font_size, frame_x, load_series, plot_lines, value_range, window_bounds)


class TimeSeriesPlot(ChartOverlay):
    def __init__(self, name, data_path, column_index, window_size=100, position=(10, 10),
                 size=(200, 150), plot_title="",
                 line_color=(0.371235, 0.672444, 0.693872, 1.0),
                 current_frame_line_color=(0.693868, 0.082283, 0.095308, 1.0),
                 background_color=(0.0185, 0.056129, 0.05448, 0.2), line_width=1.0,
                 current_frame_line_width=1.5, border_line_width=1.0, value_unit="°",
                 title_height_percentage=0.15, min_font_size=8, max_font_size=44):
        self.data_path = data_path
        self.column_index = column_index
        self.time_series_data = load_series(data_path, column_index)
        super().__init__(name, position, size, plot_title, background_color, border_line_width,
                         title_height_percentage, min_font_size, max_font_size, title_fill=0.6)
        self.window_size = window_size
        self.line_color = tuple(line_color)
        self.current_frame_line_color = tuple(current_frame_line_color)
        self.line_width = line_width
        self.current_frame_line_width = current_frame_line_width
        self.value_unit = value_unit
        self.y_min, self.y_max = value_range(self.time_series_data)
        self.plot_area_height = self.size[1] - self.title_area_height

    def get_window_data(self, frame: int):
        """Frames and values of the window around `frame`."""
        first, end = window_bounds(frame, len(self.time_series_data), self.window_size)
        return np.arange(first, end), self.time_series_data[first:end]

    def draw(self):
        if not self.visible:
            return
        self.draw_background()
        frame = self.current_frame()
        frames, values = self.get_window_data(frame)
        if len(frames) < 2:
            print("Not enough data points to draw")
            return
        first, last = int(frames[0]), int(frames[-1])
        for strip in plot_lines(values, first, self.position, self.size, self.plot_area_height,
                                (self.y_min, self.y_max)):
            overlay_drawing.draw_shape("LINE_STRIP", strip, self.line_color, self.line_width)
        on_window = first <= frame <= last
        if on_window:
            marker_x = frame_x(frame, first, last, self.position[0], self.size[0])
            overlay_drawing.draw_shape(
                "LINES", [(marker_x, self.position[1]),
                          (marker_x, self.position[1] + self.plot_area_height)],
                self.current_frame_line_color, self.current_frame_line_width)
        self.draw_border()
        self.draw_title()
        value = float(self.time_series_data[frame]) if on_window else math.nan
        if math.isfinite(value):
            self.draw_text(f"{value:.2f}{self.value_unit}",
                           (self.position[0] + 5, self.position[1] + 15), VALUE_TEXT_COLOR,
                           clamped_font_size(0.15, self.plot_area_height, self.min_font_size,
                                             self.max_font_size))
