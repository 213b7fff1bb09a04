"""Node materials: a checker-textured one shared by name, and an emission mix made per mesh."""

from __future__ import annotations

import bpy

from .colors import Color, color_channels


def create_checkerboard_material(name: str, color1=(0.0, 0.5, 1.0, 1.0), color2=(1.0, 0.0, 1.0, 1.0),
                                 square_scale: float = 2.0, roughness: float = 0.5,
                                 metallic: float = 0.0):
    """A material of that name that already exists is returned as it is, whatever it holds."""
    print(f"Creating checkerboard material: {name}")
    material = bpy.data.materials.get(name)
    if material is not None:
        return material
    material = bpy.data.materials.new(name=name)
    material.use_nodes = True
    nodes = material.node_tree.nodes
    default_bsdf = nodes.get("Principled BSDF")
    if default_bsdf is not None:
        nodes.remove(default_bsdf)
    checker = nodes.new("ShaderNodeTexChecker")
    checker.inputs["Color1"].default_value = tuple(color1)
    checker.inputs["Color2"].default_value = tuple(color2)
    checker.inputs["Scale"].default_value = square_scale
    bsdf = nodes.new("ShaderNodeBsdfPrincipled")
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    links = material.node_tree.links
    links.new(checker.outputs["Color"], bsdf.inputs["Base Color"])
    links.new(bsdf.outputs[0], _material_output(material).inputs["Surface"])
    return material


def _material_output(material):
    output = material.node_tree.nodes.get("Material Output")
    if output is None:
        output = material.node_tree.nodes.new("ShaderNodeOutputMaterial")
    return output


def create_material(name: str = "Generic", color: Color = "#00FFFF",
                    emission_strength: float = 1.0):
    """A new material (Blender suffixes a taken name): an even mix of a BSDF and an emission."""
    rgba = (*color_channels(color), 1.0)
    material = bpy.data.materials.new(name=name)
    material.use_nodes = True
    nodes = material.node_tree.nodes
    nodes.clear()
    output = nodes.new("ShaderNodeOutputMaterial")
    output.location = (300, 0)
    emission = nodes.new("ShaderNodeEmission")
    emission.location = (-100, -50)
    bsdf = nodes.new("ShaderNodeBsdfPrincipled")
    bsdf.location = (-100, 50)
    mix = nodes.new("ShaderNodeMixShader")
    mix.location = (100, 0)
    links = material.node_tree.links
    links.new(mix.outputs["Shader"], output.inputs["Surface"])
    links.new(bsdf.outputs[0], mix.inputs[1])
    links.new(emission.outputs["Emission"], mix.inputs[2])
    bsdf.inputs["Base Color"].default_value = rgba
    emission.inputs["Color"].default_value = rgba
    emission.inputs["Strength"].default_value = emission_strength
    return material
