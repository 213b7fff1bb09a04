"""The scene's core add-on settings (`quiltra_properties`): the loaded recordings' data parents,
the scope every command acts on, and the recording folder "Load Data" reads.

No `from __future__ import annotations`: Blender reads the declarations from the annotations.
"""

import bpy

from ...data_handler.handler_singleton import get_test_recording_path
from ..visibility import update_scope_ui_variables

print("Initializing QUILTRA_PROPERTIES class...")

# Fixed once, when the add-on's code loads.
_RECORDING_PATH_DEFAULT = get_test_recording_path()

# The last scope items given to Blender: it keeps pointers into their strings.
_SCOPE_ITEMS = []


def get_collection_items(group, context):
    """One item per loaded data parent, in collection order."""
    _SCOPE_ITEMS[:] = [(item.name, item.name, "") for item in group.data_parent_collection]
    return _SCOPE_ITEMS


class QUILTRA_CORE_PROPERTIES(bpy.types.PropertyGroup):
    data_parent_collection: bpy.props.CollectionProperty(
        name="Quiltra data parent empties", type=bpy.types.PropertyGroup,
        description="A collection of empties to be used as parents")
    scope_data_parent: bpy.props.EnumProperty(
        name="Scope data parent", items=get_collection_items, update=update_scope_ui_variables,
        description="Dropdown to select the data parent empty that defines the scope of the "
                    "addon functions")
    recording_path: bpy.props.StringProperty(
        name="Quiltra recording path", subtype="DIR_PATH", default=_RECORDING_PATH_DEFAULT,
        description="Path to a quiltra recording")
