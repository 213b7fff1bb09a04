"""Writes what a saved scene's joint-angle visuals hold as JSON.

    blender <file.blend> --python inspect_joint_angles.py -- <report> <frame>

Per angle: the arc's and the text's parents, constraints, materials, node trees and keys; at the
frame, the evaluated arc's vertices and the marker empties' positions, in world space.
"""

import json
import sys
from pathlib import Path

import bpy

report_path, frame = sys.argv[sys.argv.index("--") + 1:]
frame = int(frame)
scene = bpy.context.scene


def curves(obj):
    return {f"{curve.data_path}[{curve.array_index}]": [list(point.co)
                                                         for point in curve.keyframe_points]
            for curve in obj.animation_data.action.fcurves}


def tree(obj):
    modifier = next(m for m in obj.modifiers if m.type == "NODES")
    nodes = modifier.node_group.nodes
    inputs = {node.name: {socket.name: (list(socket.default_value)
                                        if hasattr(socket.default_value, "__len__")
                                        else socket.default_value)
                          for socket in node.inputs
                          if hasattr(socket, "default_value")
                          and not isinstance(socket.default_value, (str, bpy.types.ID))
                          and not socket.is_linked}
              for node in nodes}
    drivers = [(d.data_path, d.driver.type, [(v.name, v.type, v.targets[0].id.name,
                                               v.targets[0].data_path)
                                              for v in d.driver.variables])
               for d in modifier.node_group.animation_data.drivers]
    links = sorted(f"{link.from_node.bl_idname}.{link.from_socket.name}->"
                   f"{link.to_node.bl_idname}.{link.to_socket.name}"
                   for link in modifier.node_group.links)
    material = next(node.material.name for node in nodes
                    if node.bl_idname == "GeometryNodeInputMaterial")
    return {"modifier": modifier.name, "tree": modifier.node_group.name, "inputs": inputs,
            "drivers": drivers, "links": links, "material": material}


report = {"angles": {}, "texts": {}, "markers": {}}
for obj in bpy.data.objects:
    kind = obj.name.split("#")[0]
    if kind not in ("angle", "angletext"):
        continue
    entry = {"type": obj.type, "parent": obj.parent.name,
             "grandparent": obj.parent.parent.name, "parent_hidden": obj.parent.hide_get(),
             "constraints": [(c.type, c.target.name) for c in obj.constraints],
             "action": obj.animation_data.action.name, "curves": curves(obj), "tree": tree(obj),
             "properties": {key: obj[key] for key in obj.keys()
                            if key in ("arc_angle", "angle_value")}}
    report["angles" if kind == "angle" else "texts"][obj.name.split("#", 1)[1]] = entry

scene.frame_set(frame)
depsgraph = bpy.context.evaluated_depsgraph_get()
for obj in bpy.data.objects:
    if obj.name.startswith("angle#"):
        evaluated = obj.evaluated_get(depsgraph)
        mesh = evaluated.to_mesh()
        world = evaluated.matrix_world
        entry = report["angles"][obj.name.split("#", 1)[1]]
        entry["vertices"] = [list(world @ vertex.co) for vertex in mesh.vertices]
        entry["arc_angle"] = evaluated["arc_angle"]
        evaluated.to_mesh_clear()
    elif obj.type == "EMPTY" and obj.parent is not None and "empties_parent" in obj.parent.name:
        report["markers"][obj.name] = list(obj.matrix_world.translation)
Path(report_path).write_text(json.dumps(report))
