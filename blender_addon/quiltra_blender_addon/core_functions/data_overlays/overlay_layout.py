"""Layout of the viewport data overlays, free of Blender: placement, title font fitting, the
gauge's geometry, the plot's window, value range and line, and the data the charts read.

Coordinates are region pixels with y growing upward; a box is its lower-left corner and size.
Text measuring is passed in as `measure(text, font_size) -> (width, height)`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

HORIZONTALLY_ALIGNED = "HORIZONTALLY_ALIGNED"
VERTICALLY_ALIGNED = "VERTICALLY_ALIGNED"
CUSTOM = "CUSTOM"

Measure = Callable[[str, int], Tuple[float, float]]


# ---- placement -------------------------------------------------------------------------------

def anchor_overlay(overlay, alignment: str, horizontal_overlays: list,
                   vertical_overlays: list) -> None:
    """Adds `overlay` to the anchor lists that `alignment` names; the first aligned overlay
    anchors both directions and a custom one anchors nothing."""
    if alignment == CUSTOM:
        return
    if not horizontal_overlays and not vertical_overlays:
        horizontal_overlays.append(overlay)
        vertical_overlays.append(overlay)
    elif alignment == HORIZONTALLY_ALIGNED:
        horizontal_overlays.append(overlay)
    elif alignment == VERTICALLY_ALIGNED:
        vertical_overlays.append(overlay)


def aligned_position(alignment: str, margin, horizontal_overlays: Sequence,
                     vertical_overlays: Sequence) -> Tuple[float, float]:
    """Right of the last horizontal anchor, or above the last vertical one; (margin, margin)
    without an anchor or for any other alignment."""
    if alignment == HORIZONTALLY_ALIGNED and horizontal_overlays:
        last = horizontal_overlays[-1]
        return (last.position[0] + last.size[0] + margin, last.position[1])
    if alignment == VERTICALLY_ALIGNED and vertical_overlays:
        last = vertical_overlays[-1]
        return (last.position[0], last.position[1] + last.size[1] + margin)
    return (margin, margin)


# ---- text ------------------------------------------------------------------------------------

def title_area_height(height, title_height_percentage: float) -> int:
    return int(height * title_height_percentage)


def fit_title_font_size(title: str, measure: Measure, box_width, title_height, fill: float,
                        min_font_size: int, max_font_size: int) -> int:
    """The largest size from max down to min whose text fits 0.9 of the box's width and `fill`
    of the title band's height; min when the title is empty or nothing fits."""
    if not title:
        return min_font_size
    for size in range(max_font_size, min_font_size - 1, -1):
        width, height = measure(title, size)
        if width <= 0.9 * box_width and height <= fill * title_height:
            return size
    return min_font_size


def clamped_font_size(fraction: float, area_height, min_font_size: int,
                      max_font_size: int) -> int:
    return min(max(int(fraction * area_height), min_font_size), max_font_size)


def title_position(title: str, measure: Measure, font_size: int, position, size,
                   title_height) -> Tuple[float, float]:
    """Centred across the box and inside the title band at its top."""
    width, height = measure(title, font_size)
    band_bottom = position[1] + size[1] - title_height
    return (position[0] + (size[0] - width) / 2, band_bottom + (title_height - height) / 2)


def parameter_title(name: str) -> str:
    """left_elbow_extension_flexion -> Left Elbow Extension Flexion."""
    return " ".join(word.capitalize() for word in name.replace("_", " ").split(" "))


def split_parameter(value: str) -> Tuple[str, str]:
    """"angle#left_knee_extension_flexion" -> ("angle", "left_knee_extension_flexion")."""
    kind, _, name = value.partition("#")
    return kind, name


# ---- gauge -----------------------------------------------------------------------------------

@dataclass(frozen=True)
class GaugeLayout:
    title_area_height: int
    gauge_area_height: float
    gauge_center: Tuple[float, float]
    gauge_radius: float


def gauge_layout(position, size, title_height_percentage: float) -> GaugeLayout:
    title_height = title_area_height(size[1], title_height_percentage)
    gauge_height = size[1] - title_height
    return GaugeLayout(
        title_area_height=title_height, gauge_area_height=gauge_height,
        gauge_center=(position[0] + size[0] / 2, position[1] + gauge_height / 2),
        gauge_radius=0.4 * min(size[0], gauge_height))


def normalised(vector) -> Optional[Tuple[float, float]]:
    if vector is None:
        return None
    length = math.hypot(vector[0], vector[1])
    return (vector[0] / length, vector[1] / length)


def rotate_vector_2d(vector, angle_radians: float) -> Tuple[float, float]:
    """Counter-clockwise rotation."""
    cos_a, sin_a = math.cos(angle_radians), math.sin(angle_radians)
    return (vector[0] * cos_a - vector[1] * sin_a, vector[0] * sin_a + vector[1] * cos_a)


def circle_points(center, radius: float, segments: int = 32) -> List[Tuple[float, float]]:
    """A closed outline: segments + 1 points, the last equal to the first."""
    return [(center[0] + radius * math.cos(2 * math.pi * i / segments),
             center[1] + radius * math.sin(2 * math.pi * i / segments))
            for i in range(segments + 1)]


def arrow_lines(center, direction, length: float, head: bool = True) -> List[Tuple[float, float]]:
    """Point pairs of a vector from `center` along the unit `direction`, with two head strokes
    of 0.2 × length from the tip at the direction ±135°."""
    tip = (center[0] + direction[0] * length, center[1] + direction[1] * length)
    lines = [center, tip]
    if head:
        for turn in (0.75 * math.pi, -0.75 * math.pi):
            stroke = rotate_vector_2d(direction, turn)
            lines += [tip, (tip[0] + stroke[0] * 0.2 * length, tip[1] + stroke[1] * 0.2 * length)]
    return lines


def box_triangles(position, size) -> List[Tuple[float, float]]:
    x, y = position
    w, h = size
    return [(x, y), (x + w, y), (x + w, y + h), (x, y), (x + w, y + h), (x, y + h)]


def box_outline(position, size) -> List[Tuple[float, float]]:
    x, y = position
    w, h = size
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h), (x, y)]


def frame_value(series: np.ndarray, frame: int) -> Optional[float]:
    """The series' value at a scene frame (row f is frame f), or None past either end."""
    if 0 <= frame < len(series):
        return float(series[frame])
    return None


# ---- time series -----------------------------------------------------------------------------

def window_bounds(frame: int, count: int, window_size: int) -> Tuple[int, int]:
    """First frame and exclusive end of the window around `frame`."""
    half = window_size // 2
    return max(0, frame - half), min(count, frame + half)


def value_range(series: np.ndarray) -> Tuple[float, float]:
    """The finite values' minimum and maximum padded by a tenth of their span, by one unit for a
    constant series, and (-1, 1) when no value is finite."""
    finite = series[np.isfinite(series)]
    if finite.size == 0:
        return (-1.0, 1.0)
    low, high = float(finite.min()), float(finite.max())
    pad = (high - low) / 10 if high > low else 1.0
    return (low - pad, high + pad)


def frame_x(frame: int, first: int, last: int, x, width) -> float:
    return x + width * (frame - first) / (last - first)


def plot_lines(values: np.ndarray, first: int, position, size, plot_height,
               y_range: Tuple[float, float]) -> List[List[Tuple[float, float]]]:
    """Line strips of the window's values (frame `first` onwards) spread across the box's width,
    values clamped into the range; a missing value (NaN) breaks the line."""
    x, y = position
    last = first + len(values) - 1
    y_min, y_max = y_range
    strips: List[List[Tuple[float, float]]] = []
    current: List[Tuple[float, float]] = []
    for offset, value in enumerate(values):
        if not math.isfinite(value):
            if current:
                strips.append(current)
            current = []
            continue
        fraction = min(max((value - y_min) / (y_max - y_min), 0.0), 1.0)
        current.append((frame_x(first + offset, first, last, x, size[0]),
                        y + fraction * plot_height))
    if current:
        strips.append(current)
    return strips


# ---- data files ------------------------------------------------------------------------------

JOINT_ANGLES_CSV = Path("output_data") / "joint_angles.csv"
JOINT_ANGLES_NPY = Path("output_data") / "joint_angles.npy"
CENTER_OF_MASS_NPY = Path("output_data") / "mediapipe_body_total_body_center_of_mass.npy"
CENTER_OF_MASS_COORDINATES = {"center_of_mass_x": 0, "center_of_mass_y": 1,
                              "center_of_mass_z": 2}


def read_column_names(csv_path) -> List[str]:
    """The comma-separated names of the file's first line."""
    with open(csv_path, encoding="utf-8") as file:
        return file.readline().strip().split(",")


def load_series(data_path, column_index: int) -> np.ndarray:
    """One value per frame: column `column_index` of a frames × columns array, or coordinate
    `column_index` of the single point of a frames × 1 × 3 array."""
    data = np.load(data_path, allow_pickle=False)
    if data.ndim == 3:
        return np.asarray(data[:, 0, column_index], dtype=float)
    return np.asarray(data[:, column_index], dtype=float)
