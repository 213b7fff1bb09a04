"""Materials, rigid-body bone meshes, the centre-of-mass sphere, the ground plane's material and
the mascot fitted to an armature built here, inside Blender."""

import math
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from printed_output import quietly
from quiltra_blender_addon.core_functions.meshes.center_of_mass_mesh import (
    create_center_of_mass_mesh)
from quiltra_blender_addon.core_functions.meshes.materials import (
    create_checkerboard_material, create_material)
from quiltra_blender_addon.core_functions.meshes.rigid_body_meshes import (
    create_rigid_body_meshes, make_bone_mesh)
from quiltra_blender_addon.core_functions.meshes.tamsel.attach_tamsel_mesh import (
    TAMSEL_FULL_MESH_PATH, align_markers_to_armature, attach_tamsel_by_vertex_group,
    attach_tamsel_mesh_to_rig, get_bone_info)
from quiltra_blender_addon.core_functions.setup_scene.ground_plane import create_ground_plane
from quiltra_blender_addon.data_models.mascot.mascot_tables import (
    get_empty_markers, get_tamsel_vertex_groups)
from quiltra_blender_addon.data_models.skeleton.bone_definitions import is_hand_bone
from tools.build_tamsel_mesh_asset import figure_bones


def vertices(mesh):
    coordinates = np.empty(3 * len(mesh.vertices))
    mesh.vertices.foreach_get("co", coordinates)
    return coordinates.reshape(-1, 3)


def part_vertices(mesh, material_index):
    """Vertices of the faces that carry one material."""
    indices = {index for polygon in mesh.polygons if polygon.material_index == material_index
               for index in polygon.vertices}
    return vertices(mesh)[sorted(indices)]


def node(material, kind):
    return next(n for n in material.node_tree.nodes if n.bl_idname == kind)


def empty(name, location=(0.0, 0.0, 0.0)):
    obj = bpy.data.objects.new(name, None)
    obj.location = location
    bpy.context.collection.objects.link(obj)
    return obj


def make_armature(name, bones):
    """An armature object at the origin with edit bones from name -> (head, tail)."""
    data = bpy.data.armatures.new(name)
    rig = bpy.data.objects.new(name, data)
    bpy.context.collection.objects.link(rig)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    for bone_name, (head, tail) in bones.items():
        edit_bone = data.edit_bones.new(bone_name)
        edit_bone.head, edit_bone.tail = head, tail
    bpy.ops.object.mode_set(mode="OBJECT")
    return rig


def grown_figure_bones(scale=1.1):
    """The asset's figure grown by `scale`, the right forearm hanging down, the left thigh
    stepping forward and no left hand (a hand never seen)."""
    bones = {}
    for name, bone in figure_bones().items():
        if is_hand_bone(name) and name.endswith(".L"):
            continue
        bones[name] = [bone.head * scale, bone.tail * scale]
    forearm = bones["forearm.R"]
    forearm[1] = forearm[0] + np.linalg.norm(forearm[1] - forearm[0]) * np.array([0, 0, -1.0])
    thigh = bones["thigh.L"]
    length = np.linalg.norm(thigh[1] - thigh[0])
    thigh[1] = thigh[0] + length * np.array([0.0, -0.5, -math.sqrt(0.75)])
    return bones


class MaterialsTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_emission_mix_material(self):
        material = create_material(name="pink", color="#FF00FF", emission_strength=2.5)
        nodes = {n.bl_idname: n for n in material.node_tree.nodes}
        self.assertEqual(sorted(nodes), ["ShaderNodeBsdfPrincipled", "ShaderNodeEmission",
                                         "ShaderNodeMixShader", "ShaderNodeOutputMaterial"])
        self.assertEqual(tuple(nodes["ShaderNodeOutputMaterial"].location), (300, 0))
        self.assertEqual(tuple(nodes["ShaderNodeMixShader"].location), (100, 0))
        self.assertEqual(tuple(nodes["ShaderNodeBsdfPrincipled"].location), (-100, 50))
        self.assertEqual(tuple(nodes["ShaderNodeEmission"].location), (-100, -50))
        self.assertEqual(tuple(nodes["ShaderNodeBsdfPrincipled"].inputs["Base Color"]
                               .default_value), (1.0, 0.0, 1.0, 1.0))
        self.assertEqual(tuple(nodes["ShaderNodeEmission"].inputs["Color"].default_value),
                         (1.0, 0.0, 1.0, 1.0))
        self.assertEqual(nodes["ShaderNodeEmission"].inputs["Strength"].default_value, 2.5)
        mix = nodes["ShaderNodeMixShader"]
        self.assertEqual(mix.inputs[0].default_value, 0.5)
        self.assertEqual(mix.inputs[1].links[0].from_node, nodes["ShaderNodeBsdfPrincipled"])
        self.assertEqual(mix.inputs[2].links[0].from_node, nodes["ShaderNodeEmission"])
        self.assertEqual(nodes["ShaderNodeOutputMaterial"].inputs["Surface"].links[0].from_node,
                         mix)
        # Each call makes a new material.
        self.assertEqual(create_material(name="pink", color=(0.0, 0.5, 1.0)).name, "pink.001")
        with self.assertRaisesRegex(ValueError, "Color must be a hex string"):
            create_material(name="bad", color="red")

    def test_checkerboard_material_is_shared_by_name(self):
        material, printed = quietly(create_checkerboard_material, "board", color1=(1, 0, 0, 1),
                                    square_scale=7.0, roughness=0.2, metallic=0.3)
        self.assertEqual(printed, "Creating checkerboard material: board\n")
        checker = node(material, "ShaderNodeTexChecker")
        bsdf = node(material, "ShaderNodeBsdfPrincipled")
        self.assertEqual(len([n for n in material.node_tree.nodes
                              if n.bl_idname == "ShaderNodeBsdfPrincipled"]), 1)
        self.assertEqual(tuple(checker.inputs["Color1"].default_value), (1, 0, 0, 1))
        self.assertEqual(tuple(checker.inputs["Color2"].default_value), (1, 0, 1, 1))
        self.assertEqual(checker.inputs["Scale"].default_value, 7.0)
        self.assertAlmostEqual(bsdf.inputs["Roughness"].default_value, 0.2, places=6)
        self.assertAlmostEqual(bsdf.inputs["Metallic"].default_value, 0.3, places=6)
        self.assertEqual(bsdf.inputs["Base Color"].links[0].from_node, checker)
        output = material.node_tree.nodes["Material Output"]
        self.assertEqual(output.inputs["Surface"].links[0].from_node, bsdf)
        again, _ = quietly(create_checkerboard_material, "board", square_scale=2.0)
        self.assertIs(again, material)
        self.assertEqual(checker.inputs["Scale"].default_value, 7.0)
        self.assertEqual(len(bpy.data.materials), 1)

    def test_ground_plane_material(self):
        center_of_mass = np.array([[0.0, 0.0, 1.0], [9.0, 2.0, 1.0]])
        plane, printed = quietly(create_ground_plane, center_of_mass)
        material = plane.data.materials[0]
        self.assertEqual((material.name, len(plane.data.materials)),
                         ("ground_checkerboard", 1))
        self.assertEqual(node(material, "ShaderNodeTexChecker").inputs["Scale"].default_value,
                         18.0 / 0.5)
        bsdf = node(material, "ShaderNodeBsdfPrincipled")
        self.assertEqual((bsdf.inputs["Roughness"].default_value,
                          bsdf.inputs["Metallic"].default_value), (1.0, 1.0))
        self.assertIn("Created ground plane: 18.00 m across, 36.0 checker squares", printed)
        # A second load reuses the material as it is, though its plane is smaller.
        second, _ = quietly(create_ground_plane, center_of_mass[:1])
        self.assertIs(second.data.materials[0], material)
        self.assertEqual(node(material, "ShaderNodeTexChecker").inputs["Scale"].default_value,
                         36.0)


class BoneMeshesTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_bone_mesh_sizes(self):
        for name, squish, x_share in [("limb", (0.8, 1, 1), 0.8),
                                      ("centre", (1.0, 1.0, 1.0), 1.0)]:
            with self.subTest(squish=squish):
                mesh_object = make_bone_mesh(name, "#FF0000", "#0000FF", False, squish, 0.25)
                mesh = mesh_object.data
                self.assertEqual(mesh_object.name, name)
                self.assertEqual(tuple(mesh_object.scale), (1.0, 1.0, 1.0))
                self.assertFalse(mesh_object.show_axis)
                self.assertEqual([m.name for m in mesh.materials],
                                 [f"{name}_cone_mesh_material",
                                  f"{name}_joint_sphere_mesh_material"])
                prism = part_vertices(mesh, 0)
                sphere = part_vertices(mesh, 1)
                self.assertEqual((len(prism), len(sphere)), (18, 42))
                self.assertAlmostEqual(prism[:, 2].min(), 0.0, places=6)
                self.assertAlmostEqual(prism[:, 2].max(), 0.25, places=6)
                self.assertAlmostEqual(np.abs(prism[:, 1]).max(), 0.00875, places=6)
                self.assertAlmostEqual(np.abs(prism[:, 0]).max(), 0.00875 * x_share, places=6)
                np.testing.assert_allclose(np.linalg.norm(sphere / [x_share, 1, 1], axis=1),
                                           0.01875, rtol=1e-5)

    def test_meshes_follow_their_markers(self):
        body = {name: empty(name, location) for name, location in [
            ("hips_center", (0, 0, 1)), ("right_hip", (-0.1, 0, 1)), ("left_hip", (0.1, 0, 1)),
            ("trunk_center", (0, 0.1, 1.25)), ("right_knee", (-0.1, 0, 0.5))]}
        com = empty("center_of_mass")
        empties = {"body": body, "hands": {"right": {}, "left": {}},
                   "other": {"center_of_mass": {"center_of_mass": com}}}
        bone_data = {
            "pelvis.R": {"head": "hips_center", "tail": "right_hip", "median": 0.1},
            "pelvis.L": {"head": "hips_center", "tail": "left_hip", "median": 0.1},
            "spine": {"head": "hips_center", "tail": "trunk_center", "median": 0.25},
            "thigh.R": {"head": "right_hip", "tail": "right_knee", "median": math.nan},
        }
        parent = empty("rigid_body_meshes_parent")
        rig = object()
        result, printed = quietly(create_rigid_body_meshes, rig, parent, bone_data, empties)
        self.assertIs(result, rig)
        meshes = sorted((o for o in bpy.data.objects if o.type == "MESH"), key=lambda o: o.name)
        self.assertEqual([m.name for m in meshes], ["hips_center_bone_mesh",
                                                    "hips_center_bone_mesh.001",
                                                    "hips_center_bone_mesh.002"])
        self.assertEqual(printed.splitlines()[-5:], [
            "Created bone mesh for hips_center: Segment length to right_hip is 0.100m",
            "Created bone mesh for hips_center: Segment length to left_hip is 0.100m",
            "Created bone mesh for hips_center: Segment length to trunk_center is 0.250m",
            "Skipped bone mesh for thigh.R: no measured length from right_hip to right_knee",
            "Body mesh added successfully."])
        bpy.context.view_layer.update()
        targets = ["right_hip", "left_hip", "trunk_center"]
        for mesh, target, length in zip(meshes, targets, (0.1, 0.1, 0.25)):
            self.assertEqual(mesh.parent, parent)
            self.assertEqual([(c.type, c.target.name) for c in mesh.constraints],
                             [("COPY_LOCATION", "hips_center"), ("DAMPED_TRACK", target)])
            self.assertEqual(mesh.constraints[1].track_axis, "TRACK_Z")
            for material in mesh.data.materials:  # dark green
                emission = node(material, "ShaderNodeEmission").inputs["Color"].default_value
                np.testing.assert_allclose(tuple(emission), (0, 37 / 255, 0, 1), atol=1e-6)
            np.testing.assert_allclose(np.linalg.norm(part_vertices(mesh.data, 1), axis=1),
                                       0.075 * length, rtol=1e-5)  # a round, unsquished sphere
            world = np.array(mesh.matrix_world)
            np.testing.assert_allclose(world[:3, 3], (0, 0, 1), atol=1e-6)
            direction = np.array(body[target].location) - (0, 0, 1)
            np.testing.assert_allclose(world[:3, 2], direction / np.linalg.norm(direction),
                                       atol=1e-6)
        self.assertEqual(bpy.context.selected_objects, [])

    def test_missing_empties(self):
        for empties in (None, {}):
            with self.assertRaisesRegex(ValueError, "Must provide empties for custom body mesh"):
                _, printed = quietly(create_rigid_body_meshes, None, None, {}, empties)

    def test_center_of_mass_sphere(self):
        data_parent = empty("take_origin")
        com = empty("center_of_mass", (0.5, -1.0, 0.9))
        com.hide_set(True)
        sphere, _ = quietly(create_center_of_mass_mesh, data_parent, com)
        self.assertEqual((sphere.name, sphere.parent), ("center_of_mass_mesh", com))
        self.assertEqual([(c.type, c.target) for c in sphere.constraints],
                         [("COPY_LOCATION", com)])
        self.assertEqual(sphere.active_material.name, "center_of_mass_material")
        self.assertEqual([m.name for m in sphere.data.materials], ["center_of_mass_material"])
        np.testing.assert_allclose(np.linalg.norm(vertices(sphere.data), axis=1), 0.05,
                                   rtol=1e-5)
        com.location = (2.0, 3.0, 0.7)
        bpy.context.view_layer.update()
        np.testing.assert_allclose(np.array(sphere.matrix_world)[:3, 3], (2.0, 3.0, 0.7),
                                   atol=1e-6)
        # A second sphere reuses the material.
        second, _ = quietly(create_center_of_mass_mesh, data_parent, com)
        self.assertIs(second.active_material, sphere.active_material)


class MascotTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def anchors(self, mesh_object, points=None):
        """Group name -> position (mesh coordinates) of each one-vertex anchor group."""
        points = vertices(mesh_object.data) if points is None else points
        names = {group.index: group.name for group in mesh_object.vertex_groups}
        found = {}
        for vertex in mesh_object.data.vertices:
            for element in vertex.groups:
                name = names[element.group]
                if name.endswith(("_origin", "_end", "_left", "_right")):
                    found[name] = points[vertex.index]
        return found

    def test_fit_bind_and_second_load(self):
        rig = make_armature("take_rig", grown_figure_bones())
        mascot, printed = quietly(attach_tamsel_mesh_to_rig, rig, {"total_height": 1.8})
        self.assertEqual((mascot.name, mascot.parent), ("tamsel_mesh", rig))
        self.assertEqual([(m.type, m.object) for m in mascot.modifiers], [("ARMATURE", rig)])
        bone_info = get_bone_info(rig)
        anchors = self.anchors(mascot)
        fitted = [g for g in get_tamsel_vertex_groups() if g in bone_info]
        self.assertEqual(len(fitted), 55 - 19)
        for group in fitted:
            np.testing.assert_allclose(anchors[f"{group}_origin"], bone_info[group]["head"],
                                       atol=1e-3, err_msg=group)
            if group != "pelvis":
                np.testing.assert_allclose(anchors[f"{group}_end"], bone_info[group]["tail"],
                                           atol=1e-3, err_msg=group)
        self.assertAlmostEqual(np.linalg.norm(anchors["pelvis_left"] - anchors["pelvis_right"]),
                               bone_info["pelvis.L"]["length"] + bone_info["pelvis.R"]["length"],
                               delta=1e-3)
        # The never-seen hand: skip lines, and its groups stay as in the asset.
        for action in ("translation", "scaling", "rotation"):
            self.assertIn(f"Skipping {action} for vertex group 'thumb.01.L': hand bone "
                          "'thumb.01.L' does not exist.", printed)
        self.assertEqual(printed.count("hand bone"), 19 * 3)
        with bpy.data.libraries.load(str(TAMSEL_FULL_MESH_PATH)) as (_, data_to):
            data_to.meshes = ["tamsel_mesh"]
        asset_anchors = self.anchors(mascot, vertices(data_to.meshes[0]))
        for name, position in asset_anchors.items():
            if name.split("_")[0].endswith(".L") and is_hand_bone(name.split("_")[0]):
                np.testing.assert_allclose(anchors[name], position, atol=1e-6, err_msg=name)

        # Posed: the evaluated mesh's anchors follow the posed bones.
        pose_bone = rig.pose.bones["upper_arm.R"]
        pose_bone.rotation_mode = "XYZ"
        pose_bone.rotation_euler = (0.4, -0.3, 0.8)
        rig.pose.bones["shin.L"].location = (0.05, 0.1, -0.02)
        rig.location = (1.0, 2.0, 0.0)
        depsgraph = bpy.context.evaluated_depsgraph_get()
        depsgraph.update()
        evaluated = mascot.evaluated_get(depsgraph)
        posed = vertices(evaluated.to_mesh())
        evaluated.to_mesh_clear()
        posed_world = posed @ np.array(mascot.matrix_world)[:3, :3].T + np.array(
            mascot.matrix_world)[:3, 3]
        posed_anchors = self.anchors(mascot, posed_world)
        rig_world = np.array(rig.matrix_world)
        for group in ("upper_arm.R", "shin.L", "forearm.R"):
            bone = rig.pose.bones[group]
            for anchor, end in (("_origin", bone.head), ("_end", bone.tail)):
                expected = rig_world[:3, :3] @ np.array(end) + rig_world[:3, 3]
                np.testing.assert_allclose(posed_anchors[group + anchor], expected, atol=2e-3)

        # A second load appends a second mascot bound to the second rig.
        second_rig = make_armature("second_rig", grown_figure_bones(scale=0.9))
        second, _ = quietly(attach_tamsel_mesh_to_rig, second_rig)
        self.assertEqual((second.name, second.parent), ("tamsel_mesh.001", second_rig))
        self.assertEqual(mascot.parent, rig)
        self.assertEqual(mascot.modifiers[0].object, rig)
        np.testing.assert_allclose(self.anchors(mascot)["spine_end"], anchors["spine_end"])

    def test_markers_onto_bones(self):
        rig = make_armature("take_rig", grown_figure_bones())
        markers = [empty(name) for name in ("nose", "right_knee.001", "left_heel")]
        bone_info = get_bone_info(rig)
        reference = {key: row for key, row in get_empty_markers().items()
                     if key in ("nose", "right_knee", "left_heel", "left_hand_thumb_tip")}
        _, printed = quietly(align_markers_to_armature, markers, reference, bone_info)
        self.assertEqual(printed, "Skipping marker 'left_hand_thumb_tip': hand bone "
                                  "'thumb.03.L' does not exist.\n")
        np.testing.assert_allclose(markers[0].location, bone_info["face"]["tail"], atol=1e-6)
        np.testing.assert_allclose(markers[1].location, bone_info["shin.R"]["head"], atol=1e-6)
        np.testing.assert_allclose(markers[2].location, bone_info["heel.02.L"]["tail"],
                                   atol=1e-6)
        with self.assertRaisesRegex(ValueError, "No marker object named 'right_hip'"):
            align_markers_to_armature(markers, {"right_hip": {"bone": "thigh.R", "at": "head"}},
                                      bone_info)

    def test_bad_assets(self):
        rig = make_armature("take_rig", grown_figure_bones())
        table = get_tamsel_vertex_groups()
        with tempfile.TemporaryDirectory() as folder:
            missing = Path(folder) / "missing.blend"
            with self.assertRaisesRegex(FileNotFoundError, f"{missing} does not exist"):
                attach_tamsel_by_vertex_group(missing, rig, table)
            unreadable = Path(folder) / "unreadable.blend"
            unreadable.write_bytes(b"not a blend file")
            with self.assertRaisesRegex(OSError, f"{unreadable} cannot be read"):
                attach_tamsel_by_vertex_group(unreadable, rig, table)
            empty_file = Path(folder) / "empty.blend"
            bpy.data.libraries.write(str(empty_file), {bpy.data.meshes.new("m")})
            with self.assertRaisesRegex(ValueError, f"{empty_file} holds no object "
                                                    "'tamsel_mesh'"):
                attach_tamsel_by_vertex_group(empty_file, rig, table)
            # An asset without one required anchor group.
            with bpy.data.libraries.load(str(TAMSEL_FULL_MESH_PATH)) as (_, data_to):
                data_to.objects = ["tamsel_mesh"]
            broken = data_to.objects[0]
            broken.vertex_groups.remove(broken.vertex_groups["spine_origin"])
            broken_file = Path(folder) / "broken.blend"
            bpy.data.libraries.write(str(broken_file), {broken})
            bpy.data.objects.remove(broken)
            with self.assertRaisesRegex(ValueError, "The vertex group 'spine_origin' does not "
                                                    "exist in the mesh 'tamsel_mesh'"):
                quietly(attach_tamsel_by_vertex_group, broken_file, rig, table)


if __name__ == "__main__":
    unittest.main()
