"""Export 3D Model: the scoped recording's rig in the format and options the panel sets."""

from __future__ import annotations

from pathlib import Path

import bpy

from ...core_functions.model_export.export_3d_model import (check_path_lengths,
                                                             export_3d_model, model_paths)
from .operator_support import (COMMAND_OPTIONS, required_armature, required_scope_object,
                               run_reporting_errors)


class QUILTRA_OT_export_3d_model(bpy.types.Operator):
    bl_idname = "quiltra._export_3d_model"
    bl_label = "Export 3D Model"
    bl_description = "Export 3D Model"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        return run_reporting_errors(self, lambda: self._run(context.scene))

    def _run(self, scene):
        print("Exporting 3D model.......")
        data_parent = required_scope_object(scene)
        armature = required_armature(data_parent)
        settings = scene.quiltra_ui_properties.export_3d_model_properties
        # "//" starts a path relative to the open .blend file.
        folder = bpy.path.abspath(settings.model_destination_folder)
        if not folder:
            print("Model destination path is empty")
            self.report({"INFO"}, "Model destination path is empty")
            return
        # A path Blender would cut is refused before the folder is made.
        check_path_lengths(model_paths(data_parent, [settings.model_format], folder, False))
        Path(folder).mkdir(parents=True, exist_ok=True)
        warnings = export_3d_model(
            data_parent, armature, formats=[settings.model_format],
            destination_folder=folder, add_subfolder=False, rename_root_bone=True,
            bones_naming_convention=settings.bones_naming_convention,
            rest_pose_type=settings.rest_pose_type,
            restore_defaults_after_export=settings.restore_defaults_after_export,
            fbx_add_leaf_bones=settings.fbx_add_leaf_bones,
            fbx_primary_bone_axis=settings.fbx_primary_bone_axis,
            fbx_secondary_bone_axis=settings.fbx_secondary_bone_axis)
        for text in warnings:
            self.report({"WARNING"}, text)
