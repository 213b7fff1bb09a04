"""Export Video: the chosen profile (the custom one from the export settings) rendered over the
recording into `video_export`."""

from __future__ import annotations

import bpy

from ...core_functions.export_video.export_video_command import run_export_video
from .operator_support import COMMAND_OPTIONS, required_scope_object, run_reporting_errors


class QUILTRA_OT_export_video(bpy.types.Operator):
    bl_idname = "quiltra._export_video"
    bl_label = "Export Video"
    bl_description = "Export the Quiltra Blender output as a video file"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        scene = context.scene
        settings = scene.quiltra_ui_properties.export_video_properties

        def export():
            # With nothing loaded the video would show an empty scene over the last export.
            required_scope_object(scene)
            run_export_video(scene, scene.quiltra_properties.recording_path,
                             settings.export_profile, settings)

        return run_reporting_errors(self, export)
