"""Add COM Vertical Projection and Add Base of Support on the scoped recording."""

from __future__ import annotations

import bpy

from ...core_functions.com_bos.base_of_support import add_base_of_support
from ...core_functions.com_bos.com_vertical_projection import (
    COM_PROJECTION_MESH_NAME, add_com_vertical_projection)
from ...utilities.object_hierarchy import descendants
from .operator_support import (
    COMMAND_OPTIONS, required_scope_object, run_reporting_errors, typed_value)


def _add_projection(data_parent, ui):
    projection = add_com_vertical_projection(
        data_parent, tuple(ui.com_vertical_projection_neutral_color),
        tuple(ui.com_vertical_projection_in_bos_color),
        tuple(ui.com_vertical_projection_out_bos_color))
    ui.show_com_vertical_projection = True
    return projection


class QUILTRA_OT_add_com_vertical_projection(bpy.types.Operator):
    bl_idname = "quiltra._add_com_vertical_projection"
    bl_label = "Add COM Vertical Projection"
    bl_description = "Add COM Vertical Projection"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        print("Adding COM Vertical Projection.......")
        scene = context.scene
        return run_reporting_errors(
            self, lambda: _add_projection(required_scope_object(scene),
                                          scene.quiltra_ui_properties))


class QUILTRA_OT_add_base_of_support(bpy.types.Operator):
    bl_idname = "quiltra._add_base_of_support"
    bl_label = "Add Base of Support"
    bl_description = "Add Base of Support"
    bl_options = COMMAND_OPTIONS

    def execute(self, context):
        print("Adding Base of Support.......")
        return run_reporting_errors(self, lambda: self._run(context.scene))

    @staticmethod
    def _run(scene):
        data_parent = required_scope_object(scene)
        ui = scene.quiltra_ui_properties
        projections = [obj for obj in descendants(data_parent)
                       if COM_PROJECTION_MESH_NAME in obj.name]
        projection = projections[-1] if projections else _add_projection(data_parent, ui)
        add_base_of_support(data_parent, typed_value(ui.base_of_support_z_threshold),
                            typed_value(ui.base_of_support_point_radius),
                            tuple(ui.base_of_support_color), projection)
        ui.show_base_of_support = True
