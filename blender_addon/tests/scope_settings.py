"""Points the scene's scope setting at a data parent, inside Blender.

Until the add-on's scene settings are registered, a stand-in group holding only
`scope_data_parent` is registered as `quiltra_properties`.
"""

import bpy


class _ScopeOnly(bpy.types.PropertyGroup):
    scope_data_parent: bpy.props.StringProperty()


def use_scope(data_parent) -> None:
    if not hasattr(bpy.types.Scene, "quiltra_properties"):
        bpy.utils.register_class(_ScopeOnly)
        bpy.types.Scene.quiltra_properties = bpy.props.PointerProperty(type=_ScopeOnly)
    bpy.context.scene.quiltra_properties.scope_data_parent = data_parent.name
