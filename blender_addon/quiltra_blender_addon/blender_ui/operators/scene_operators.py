"""Clear Scene and Load Data."""

from __future__ import annotations

from pathlib import Path

import bpy

from ...core_functions.main_controller.main_controller import MainController
from ...core_functions.setup_scene.clear_scene import clear_scene
from ...data_models.parameter_models.load_parameters_config import (
    load_default_parameters_config)
from ...utilities.file_rollback import files_restored_on_failure
from .load_rollback import scene_restored_on_failure
from .operator_support import COMMAND_OPTIONS, report_error, run_reporting_errors


class QUILTRA_OT_clear_scene(bpy.types.Operator):
    bl_idname = "quiltra._clear_scene"
    bl_label = "Clear Scene"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, clear_scene)


def blend_file_path_for(recording_path: str) -> Path:
    """<folder>/<whole folder name>.blend, as the controller names the recording."""
    folder = Path(recording_path)
    return folder / f"{folder.name}.blend"


# Builds the scene of the recording folder with the default configuration and saves it as
# <folder>/<folder name>.blend. The scene is not cleared first: a second load adds a second data
# parent. A load that fails leaves the scene, and the files it writes into the recording folder,
# as it found them. (No docstring: Blender would show it as the command's tooltip.)
class QUILTRA_OT_load_data(bpy.types.Operator):
    bl_idname = "quiltra._load_data"
    bl_label = "Load Data"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        recording_path = context.scene.quiltra_properties.recording_path
        if not recording_path:
            print("No recording path specified")
            self.report({"ERROR"}, "No recording path specified")
            return {"CANCELLED"}
        recording_path = bpy.path.abspath(recording_path)
        if not Path(recording_path).is_dir():
            message = f"Recording folder {recording_path} does not exist"
            print(message)
            self.report({"ERROR"}, message)
            return {"CANCELLED"}
        config = load_default_parameters_config()
        print(f"Running MainController.load_data() on {recording_path} with config: {config}")
        try:
            with scene_restored_on_failure(context.scene):
                controller = MainController(
                    recording_path=recording_path,
                    blend_file_path=str(blend_file_path_for(recording_path)), config=config)
                with files_restored_on_failure(controller.output_paths()):
                    controller.load_data()
        except Exception as e:
            print(f"Failed to run MainController.load_data() on {recording_path} with config "
                  f"{config}: {e}")
            report_error(self, e)
            return {"CANCELLED"}
        for text in controller.warnings:
            self.report({"WARNING"}, text)
        return {"FINISHED"}
