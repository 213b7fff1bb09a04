"""Add ROM Gauge Overlay, Add Time Series Plot Overlay and Clear All Data Overlays.

The charts read the recording folder's result files once, when they are added.
"""

from __future__ import annotations

import os

import bpy

from ...core_functions.data_overlays.overlay_layout import (
    CENTER_OF_MASS_COORDINATES, CENTER_OF_MASS_NPY, CUSTOM, JOINT_ANGLES_CSV, JOINT_ANGLES_NPY,
    parameter_title, read_column_names, split_parameter)
from ...core_functions.data_overlays.rom_gauge import ROMGauge
from ...core_functions.data_overlays.time_series_plot import TimeSeriesPlot
from ...utilities.refusal import CommandRefused
from .operator_support import COMMAND_OPTIONS, run_reporting_errors


class ParameterError(CommandRefused, LookupError):
    pass


def _recording_file(scene, relative) -> str:
    """A result file of the recording; without a recording there is none to read (a relative
    path would name a file of Blender's working folder)."""
    folder = scene.quiltra_properties.recording_path
    if not folder:
        raise ParameterError("No recording loaded: load a recording first")
    return os.path.join(bpy.path.abspath(folder), relative)


def _angle_column(scene, parameter_name: str):
    """The joint-angle array's path and the parameter's column in it."""
    table = _recording_file(scene, JOINT_ANGLES_CSV)
    try:
        columns = read_column_names(table)
    except Exception as e:
        raise ParameterError(f"Error reading CSV file: {e}") from e
    if parameter_name not in columns:
        raise ParameterError(f"Parameter '{parameter_name}' not found in CSV file.")
    return _recording_file(scene, JOINT_ANGLES_NPY), columns.index(parameter_name)


def _series(scene, parameter: str):
    """(name, data path, column, unit) of an "angle#…" or "com#…" parameter."""
    kind, name = split_parameter(parameter)
    if kind == "angle":
        return (name, *_angle_column(scene, name), "°")
    if kind == "com" and name in CENTER_OF_MASS_COORDINATES:
        return (name, _recording_file(scene, CENTER_OF_MASS_NPY),
                CENTER_OF_MASS_COORDINATES[name], "mm")
    raise ParameterError(f"Unknown overlay parameter '{parameter}'")


def redraw_all_windows() -> None:
    if bpy.ops.wm.redraw_timer.poll():  # a background Blender has no window to redraw
        bpy.ops.wm.redraw_timer(type="DRAW_WIN_SWAP", iterations=1)


def _add_overlay(context, build) -> None:
    """Places the overlay that build(position, size) makes, adds it and draws it."""
    settings = context.scene.quiltra_ui_properties.add_data_overlays_properties
    manager = context.scene.quiltra_overlay_manager
    alignment = settings.common_viewport_position
    if alignment == CUSTOM:
        position = (settings.common_custom_position_x, settings.common_custom_position_y)
    else:
        position = manager.get_overlay_aligned_position(alignment,
                                                        settings.common_overlay_margin)
    overlay = build(position, (settings.common_overlay_width, settings.common_overlay_height))
    manager.add(overlay, alignment)
    manager.enable()
    redraw_all_windows()


class _AddOverlayCommand:
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        print("Adding Data Overlay.......")
        return run_reporting_errors(self, lambda: self._run(context))


class QUILTRA_OT_add_rom_gauge(_AddOverlayCommand, bpy.types.Operator):
    bl_idname = "quiltra._add_rom_gauge"
    bl_label = "Add ROM Gauge Overlay"
    bl_description = "Add ROM Gauge Overlay"

    @staticmethod
    def _run(context):
        scene = context.scene
        settings = scene.quiltra_ui_properties.add_data_overlays_properties
        name, data_path, column, _ = _series(scene, settings.rom_gauge_parameter)
        _add_overlay(context, lambda position, size: ROMGauge(
            name, data_path, column, position=position, size=size,
            plot_title=parameter_title(name)))


class QUILTRA_OT_add_time_series_plot(_AddOverlayCommand, bpy.types.Operator):
    bl_idname = "quiltra._add_time_series_plot"
    bl_label = "Add Time Series Plot Overlay"
    bl_description = "Add Time Series Plot Overlay"

    @staticmethod
    def _run(context):
        scene = context.scene
        settings = scene.quiltra_ui_properties.add_data_overlays_properties
        name, data_path, column, unit = _series(scene, settings.time_series_plot_parameter)
        _add_overlay(context, lambda position, size: TimeSeriesPlot(
            name, data_path, column, window_size=settings.time_series_window_size,
            position=position, size=size, plot_title=parameter_title(name),
            line_color=tuple(settings.time_series_line_color),
            current_frame_line_color=tuple(settings.time_series_current_frame_line_color),
            background_color=tuple(settings.time_series_background_color),
            line_width=settings.time_series_line_width,
            current_frame_line_width=settings.time_series_current_frame_line_width,
            border_line_width=settings.time_series_border_line_width, value_unit=unit))


class QUILTRA_OT_clear_all_data_overlays(bpy.types.Operator):
    bl_idname = "quiltra._clear_all_data_overlays"
    bl_label = "Clear All Data Overlays"
    bl_description = "Clear All Data Overlays"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        print("Clearing All Data Overlays.......")
        manager = scene.quiltra_overlay_manager
        manager.remove_all()
        manager.disable()
        redraw_all_windows()
