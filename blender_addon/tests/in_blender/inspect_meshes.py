"""Reports a saved scene's bone meshes, ground plane and mascot as JSON, then loads the recording
a second time into the same file:

    blender <file.blend> --python inspect_meshes.py -- <out.json> <recording folder> <second.blend>

Positions are world coordinates. Bone meshes: at frames 0, 20 and 39 their base and axis with
the positions of the empties their constraints target, and the length of their prism part.
Mascot: its anchor vertices with the rig's rest bones, and at frame 20 the evaluated anchors
with the posed bones.
"""

import json
import sys
from pathlib import Path

import bpy
import numpy as np

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER.parent))

from quiltra_blender_addon.core_functions.main_controller.main_controller import (  # noqa: E402
    MainController)
from quiltra_blender_addon.core_functions.meshes.tamsel.attach_tamsel_mesh import (  # noqa: E402
    TAMSEL_FULL_MESH_PATH)
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (  # noqa
    load_parameters_config_from_dict)

FRAMES = (0, 20, 39)
arguments = sys.argv[sys.argv.index("--") + 1:]
report_path, recording_path, second_blend_path = arguments
scene = bpy.context.scene


def world(matrix, points):
    matrix = np.array(matrix)
    return np.asarray(points) @ matrix[:3, :3].T + matrix[:3, 3]


def mesh_points(mesh):
    points = np.empty(3 * len(mesh.vertices))
    mesh.vertices.foreach_get("co", points)
    return points.reshape(-1, 3)


def anchors(mesh_object, points):
    names = {group.index: group.name for group in mesh_object.vertex_groups}
    found = {}
    for vertex in mesh_object.data.vertices:
        for element in vertex.groups:
            name = names[element.group]
            if name.endswith(("_origin", "_end", "_left", "_right")):
                found[name] = list(points[vertex.index])
    return found


def bone_meshes():
    parent = bpy.data.objects["rigid_body_meshes_parent"]
    meshes = {}
    for mesh in parent.children:
        prism = {index for polygon in mesh.data.polygons if polygon.material_index == 0
                 for index in polygon.vertices}
        meshes[mesh.name] = {
            "head": mesh.constraints[0].target.name, "tail": mesh.constraints[1].target.name,
            "constraints": [c.type for c in mesh.constraints],
            "track_axis": mesh.constraints[1].track_axis,
            "length": float(mesh_points(mesh.data)[sorted(prism), 2].max()), "frames": {}}
    for frame in FRAMES:
        scene.frame_set(frame)
        for name, entry in meshes.items():
            mesh = bpy.data.objects[name]
            matrix = np.array(mesh.matrix_world)
            entry["frames"][frame] = {
                "base": list(matrix[:3, 3]), "axis": list(matrix[:3, 2]),
                "head": list(bpy.data.objects[entry["head"]].matrix_world.translation),
                "tail": list(bpy.data.objects[entry["tail"]].matrix_world.translation)}
    return meshes


def mascot_report(mascot):
    rig = mascot.parent
    report = {"name": mascot.name, "parent": rig.name, "parent_type": rig.type,
              "modifiers": [(m.type, m.object.name if m.object else None)
                            for m in mascot.modifiers]}
    scene.frame_set(0)
    rig.data.pose_position = "REST"
    bpy.context.view_layer.update()
    report["rest_anchors"] = anchors(mascot, world(mascot.matrix_world,
                                                   mesh_points(mascot.data)))
    report["local_anchors"] = anchors(mascot, mesh_points(mascot.data))
    with bpy.data.libraries.load(str(TAMSEL_FULL_MESH_PATH)) as (_, data_to):
        data_to.meshes = ["tamsel_mesh"]
    report["asset_anchors"] = anchors(mascot, mesh_points(data_to.meshes[0]))
    bpy.data.meshes.remove(data_to.meshes[0])
    report["rest_bones"] = {bone.name: [list(world(rig.matrix_world, [bone.head_local])[0]),
                                        list(world(rig.matrix_world, [bone.tail_local])[0]),
                                        bone.length]
                            for bone in rig.data.bones}
    rig.data.pose_position = "POSE"
    scene.frame_set(20)
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated = mascot.evaluated_get(depsgraph)
    posed = mesh_points(evaluated.to_mesh())
    evaluated.to_mesh_clear()
    report["posed_anchors"] = anchors(mascot, world(mascot.matrix_world, posed))
    report["posed_bones"] = {bone.name: [list(world(rig.matrix_world, [bone.head])[0]),
                                         list(world(rig.matrix_world, [bone.tail])[0])]
                             for bone in rig.pose.bones}
    return report


ground = bpy.data.objects["ground_plane"]
material = ground.data.materials[0]
checker = next(n for n in material.node_tree.nodes if n.bl_idname == "ShaderNodeTexChecker")
report = {"bone_meshes": bone_meshes(),
          "ground": {"material": material.name, "slots": len(ground.data.materials),
                     "size": ground.dimensions.x, "scale": checker.inputs["Scale"].default_value},
          "mascot": mascot_report(bpy.data.objects["tamsel_mesh"])}

# A second load into the same file; the first rig is marked (names may move between objects).
bpy.data.objects["tamsel_mesh"].parent["first_rig"] = 1
MainController(recording_path, second_blend_path,
               load_parameters_config_from_dict({"export_3d_model": {"formats": []}})).load_data()
report["after_second_load"] = {
    obj.name: {"parent_is_first_rig": "first_rig" in obj.parent,
               "bound_to_parent": [m.object for m in obj.modifiers] == [obj.parent]}
    for obj in bpy.data.objects if "tamsel_mesh" in obj.name}
Path(report_path).write_text(json.dumps(report))
