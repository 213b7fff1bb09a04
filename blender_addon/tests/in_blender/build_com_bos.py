"""Adds the centre-of-mass projection and bases of support to a loaded recording and reports the
keyed states as JSON, then saves the scene:

    blender <file.blend> --python build_com_bos.py -- <out.json> <saved.blend>

Before the bases are added, frames 5..9 lift every foot marker but the right heel by 0.2 m, so
only that heel touches the ground there. Bases are added with thresholds 0.01 m (nothing
touches), 0.04 m and the default 0.1 m, in that order; the last one decides the projection's
keys. A second data parent without foot markers gets its own projection and base of support,
and a third one with one heel on the ground takes discs of radius 0 (a hull without area).
"""

import json
import sys
from pathlib import Path

import bpy
import numpy as np

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER.parent))

from quiltra_blender_addon.core_functions.com_bos.base_of_support import (  # noqa: E402
    add_base_of_support)
from quiltra_blender_addon.core_functions.com_bos.com_vertical_projection import (  # noqa: E402
    add_com_vertical_projection)
from quiltra_blender_addon.core_functions.empties.fcurves import (  # noqa: E402
    get_fcurves_from_object_action)
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (  # noqa
    ground_contact_points)

report_path, saved_blend_path = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
COLORS = ((1.0, 1.0, 0.0, 1.0), (0.0, 0.125, 1.0, 1.0), (1.0, 0.0, 0.0, 1.0))
LIFTED_FRAMES = range(5, 10)


def keyed(tree, node_name, input_index=None):
    """frame -> keyed value of a switch's boolean (or the node input given)."""
    curves = get_fcurves_from_object_action(tree)
    result = {}
    for curve in curves or []:
        if curve.data_path.startswith(f'nodes["{node_name}"]') and curve.array_index == 0:
            points = np.empty(2 * len(curve.keyframe_points))
            curve.keyframe_points.foreach_get("co", points)
            result = {int(f): v for f, v in points.reshape(-1, 2)}
    return result


def projection_keys(projection):
    tree = projection.modifiers[0].node_group
    return {"in": keyed(tree, "In-Out BOS Switch"), "visible": keyed(tree, "BOS Visible Switch")}


def base_report(base, projection):
    tree = base.modifiers[0].node_group
    return {"name": base.name,
            "contacts": {n.name[len("Switch_"):]: keyed(tree, n.name) for n in tree.nodes
                         if n.name.startswith("Switch_")},
            "projection": projection_keys(projection)}


def evaluated_xy(obj, frame):
    scene.frame_set(frame)
    evaluated = obj.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    points = np.empty(3 * len(mesh.vertices))
    mesh.vertices.foreach_get("co", points)
    evaluated.to_mesh_clear()
    return points.reshape(-1, 3)[:, :2].tolist()


def lift_feet(parent):
    for obj in parent.children_recursive:
        if obj.name in ("left_heel", "left_foot_index", "right_foot_index"):
            curve = next(c for c in get_fcurves_from_object_action(obj)
                         if c.data_path == "location" and c.array_index == 2)
            for point in curve.keyframe_points:
                if int(round(point.co[0])) in LIFTED_FRAMES:
                    point.co[1] += 0.2
                    point.handle_left[1] += 0.2
                    point.handle_right[1] += 0.2
            curve.update()


def bare_parent(name, contacts):
    parent = bpy.data.objects.new(name, None)
    scene.collection.objects.link(parent)
    for child_name, location in [("center_of_mass", (0.3, 0.0, 1.0))] + contacts:
        child = bpy.data.objects.new(child_name, None)
        scene.collection.objects.link(child)
        child.parent = parent
        child.location = location
    return parent


parent = next(o for o in bpy.data.objects if o.name.endswith("_origin"))
projection = add_com_vertical_projection(parent, *COLORS)
second = add_com_vertical_projection(parent, *COLORS)
lift_feet(parent)

positions = {name: [] for name in ground_contact_points + ["projection"]}
for frame in range(scene.frame_start, scene.frame_end + 1):
    scene.frame_set(frame)
    for name in ground_contact_points:
        positions[name].append(list(bpy.data.objects[name].matrix_world.translation))
    positions["projection"].append(list(projection.matrix_world.translation))
center_of_mass = [o for o in parent.children if o.name == "center_of_mass"][0]

bases = {}
for threshold in (0.01, 0.04, 0.1):
    add_base_of_support(parent, threshold, 7.0, (1.0, 1.0, 1.0, 0.5), projection)
    base = [o for o in parent.children if o.name.startswith("base_of_support")][-1]
    bases[str(threshold)] = base_report(base, projection)
scene.frame_set(7)
center_of_mass_at_7 = list(center_of_mass.matrix_world.translation)
one_heel_disc = evaluated_xy(base, 7)

no_feet = bare_parent("no_feet_origin", [])
no_feet_projection = add_com_vertical_projection(no_feet, *COLORS)
add_base_of_support(no_feet, 0.1, 7.0, (1.0, 1.0, 1.0, 0.5), no_feet_projection)
no_feet_base = [o for o in no_feet.children if o.name.startswith("base_of_support")][0]

point_feet = bare_parent("point_feet_origin", [("right_heel", (0.3, 0.0, 0.0))])
point_projection = add_com_vertical_projection(point_feet, *COLORS)
add_base_of_support(point_feet, 0.1, 0.0, (1.0, 1.0, 1.0, 0.5), point_projection)
point_base = [o for o in point_feet.children if o.name.startswith("base_of_support")][0]
point_report = {**base_report(point_base, point_projection),
                "vertices": len(evaluated_xy(point_base, 3))}
add_base_of_support(point_feet, 0.1, 7.0, (1.0, 1.0, 1.0, 0.5), point_projection)
disc_base = [o for o in point_feet.children if o.name.startswith("base_of_support")][-1]

scene.frame_set(0)
report = {
    "projection": projection.name, "second_projection": second is not None,
    "projections": sorted(o.name for o in parent.children
                          if "com_vertical_projection" in o.name),
    "frame_range": [scene.frame_start, scene.frame_end],
    "positions": positions, "bases": bases, "one_heel_disc": one_heel_disc,
    "center_of_mass_at_7": center_of_mass_at_7,
    "no_feet": {"circles": [n.name for n in no_feet_base.modifiers[0].node_group.nodes
                            if n.name.startswith("Mesh Circle_")],
                "vertices": len(evaluated_xy(no_feet_base, 3)),
                **base_report(no_feet_base, no_feet_projection)},
    "point_feet": point_report,
    "disc_feet": base_report(disc_base, point_projection),
}
Path(report_path).write_text(json.dumps(report))
bpy.ops.wm.save_as_mainfile(filepath=saved_blend_path)
