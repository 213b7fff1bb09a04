"""Reports the centre-of-mass projection and bases of support of a re-opened scene as JSON:

    blender <file.blend> --python inspect_com_bos.py -- <out.json>
"""

import json
import sys
from pathlib import Path

import bpy
import numpy as np

report_path = sys.argv[sys.argv.index("--") + 1]


def curves(tree):
    action = tree.animation_data.action if tree.animation_data else None
    result = {}
    for curve in (action.fcurves if action else []):
        points = np.empty(2 * len(curve.keyframe_points))
        curve.keyframe_points.foreach_get("co", points)
        result[f"{curve.data_path}[{curve.array_index}]"] = points.reshape(-1, 2).tolist()
    return result


def mesh_object(obj):
    modifiers = [m for m in obj.modifiers if m.type == "NODES"]
    return {
        "parent": obj.parent.name if obj.parent else None,
        "location": list(obj.location), "scale": list(obj.scale),
        "materials": [[m.name, list(m.diffuse_color),
                       list(m.node_tree.nodes["Principled BSDF"].inputs[0].default_value)
                       if m.use_nodes else None] for m in obj.data.materials],
        "constraints": [[c.type, c.target.name if c.target else None,
                         [c.use_x, c.use_y, c.use_z]] for c in obj.constraints
                        if c.type == "COPY_LOCATION"],
        "modifiers": [[m.name, m.node_group.name] for m in modifiers],
        "nodes": sorted(n.name for n in modifiers[0].node_group.nodes) if modifiers else [],
        "links": sorted([l.from_node.name, l.to_node.name] for l in
                        modifiers[0].node_group.links) if modifiers else [],
        "curves": curves(modifiers[0].node_group) if modifiers else {},
    }


report = {obj.name: mesh_object(obj) for obj in bpy.data.objects
          if obj.type == "MESH" and ("com_vertical_projection" in obj.name
                                     or "base_of_support" in obj.name)}
Path(report_path).write_text(json.dumps(report))
