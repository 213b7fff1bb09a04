"""A small factory of Blender property kinds with house defaults, used by the per-tool groups.

A factory-made property receives only the attributes its kind takes: no update action, Blender's
default drag step.
"""

from __future__ import annotations

import bpy


class PropertyTypes:
    @staticmethod
    def Bool(name: str = "", default: bool = False, description: str = ""):
        return bpy.props.BoolProperty(name=name, default=default, description=description)

    @staticmethod
    def Enum(name: str = "", description: str = "", items=()):
        # The first item is the default.
        return bpy.props.EnumProperty(name=name, description=description, items=items)

    @staticmethod
    def Float(name: str = "", default: float = 0.0, precision: int = 3, description: str = "",
              min: float = -100000.0, max: float = 100000.0):
        return bpy.props.FloatProperty(name=name, default=default, precision=precision,
                                       description=description, min=min, max=max)

    @staticmethod
    def Int(name: str = "", default: int = 0, description: str = "", min=None):
        bounds = {} if min is None else {"min": min}
        return bpy.props.IntProperty(name=name, default=default, description=description,
                                     **bounds)

    @staticmethod
    def Collection(name: str = "", description: str = "", type=None):
        return bpy.props.CollectionProperty(name=name, description=description,
                                            type=type or bpy.types.PropertyGroup)

    @staticmethod
    def String(name: str = "", default: str = "", description: str = ""):
        return bpy.props.StringProperty(name=name, default=default, description=description)

    @staticmethod
    def Path(name: str = "", description: str = ""):
        return bpy.props.StringProperty(name=name, description=description, default="",
                                        subtype="DIR_PATH")

    @staticmethod
    def FloatVector(name: str = "", subtype: str = "COLOR", size: int = 4, min: float = 0.0,
                    max: float = 1.0, default=(0.0, 0.0, 0.0, 1.0)):
        return bpy.props.FloatVectorProperty(name=name, subtype=subtype, size=size, min=min,
                                             max=max, default=default)
