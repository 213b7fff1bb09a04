"""The mascot's tables and its vertex-group fit on arrays, against hand-made meshes and the
asset's own figure (no Blender)."""

import math
import unittest

import numpy as np

from printed_output import quietly
from quiltra_blender_addon.core_functions.meshes.colors import color_channels
from quiltra_blender_addon.core_functions.meshes.bone_mesh_style import (
    get_bone_mesh_color_and_squish)
from quiltra_blender_addon.core_functions.meshes.tamsel.vertex_group_fit import (
    VertexGroupMesh, fit_vertex_groups, rotate_vertex_groups, rotation_matrix_onto,
    scale_vertex_groups, translate_vertex_groups)
from quiltra_blender_addon.data_models.armatures.bone_constraints import (
    get_bone_constraint_definitions)
from quiltra_blender_addon.data_models.mascot.mascot_tables import (
    _EMPTY_MARKERS, _TAMSEL_VERTEX_GROUPS, get_empty_markers, get_tamsel_vertex_groups)
from tools.build_tamsel_mesh_asset import build_figure, figure_bones


def bone(head, tail):
    head, tail = np.array(head, dtype=float), np.array(tail, dtype=float)
    return {"head": head, "tail": tail, "length": float(np.linalg.norm(tail - head)), "roll": 0.0}


def part(name, origin, end, extra=((0.0, 0.01, 0.0),), offset=0):
    """A group of an origin vertex, an end vertex and extra vertices; returns positions, groups."""
    positions = np.array([origin, end, *extra], dtype=float)
    indices = offset + np.arange(len(positions))
    groups = {name: indices, f"{name}_origin": indices[:1], f"{name}_end": indices[1:2]}
    return positions, groups


def mesh_of(*parts):
    positions, groups = [], {}
    for part_positions, part_groups in parts:
        positions.append(part_positions)
        groups.update(part_groups)
    return VertexGroupMesh("tamsel_mesh", np.vstack(positions), groups)


class MascotTablesTest(unittest.TestCase):
    def test_tables(self):
        groups = get_tamsel_vertex_groups()
        self.assertEqual(len(groups), 55)
        self.assertEqual(list(groups)[:7], ["face", "pelvis", "spine", "spine.001", "neck",
                                            "upper_arm.L", "upper_arm.R"])
        self.assertEqual(list(groups)[-2:], ["palm.04.R", "palm.04.L"])
        self.assertTrue(all(name == bone_name for name, bone_name in groups.items()))
        markers = get_empty_markers()
        self.assertEqual(len(markers), 65)
        rows = list(markers.items())
        self.assertEqual(rows[:6], [
            ("hips_center", {"bone": "pelvis", "at": "head"}),
            ("trunk_center", {"bone": "spine.001", "at": "head"}),
            ("neck_center", {"bone": "neck", "at": "head"}),
            ("head_center", {"bone": "face", "at": "head"}),
            ("nose", {"bone": "face", "at": "tail"}),
            ("right_shoulder", {"bone": "upper_arm.R", "at": "head"})])
        names = [name for name, _ in rows]
        self.assertEqual(rows[13:15], [
            ("right_hand_middle", {"bone": "hand.R", "at": "tail"}),
            ("left_hand_middle", {"bone": "hand.L", "at": "tail"})])
        self.assertEqual(names[15:19], ["right_hand_thumb_cmc", "left_hand_thumb_cmc",
                                        "right_hand_index_finger_mcp",
                                        "left_hand_index_finger_mcp"])
        self.assertEqual(rows[45], ("right_hand_thumb_tip", {"bone": "thumb.03.R", "at": "tail"}))
        self.assertEqual(names[-2:], ["right_heel", "left_heel"])
        # Every marker a bone aims at has a rest place, or the rest frame would turn that bone.
        targets = {constraint.target for stack in get_bone_constraint_definitions().values()
                   for constraint in stack if hasattr(constraint, "target")}
        self.assertEqual(targets - set(markers), set())
        markers["nose"]["bone"] = "changed"
        groups["face"] = "changed"
        self.assertEqual(_EMPTY_MARKERS["nose"]["bone"], "face")
        self.assertEqual(_TAMSEL_VERTEX_GROUPS["face"], "face")

    def test_bone_mesh_colours_and_squish(self):
        for marker, expected in [("right_knee", ("#FF0000", (0.8, 1, 1))),
                                 ("left_wrist", ("#0000FF", (0.8, 1, 1))),
                                 ("hips_center", ("#002500", (1.0, 1.0, 1.0))),
                                 ("right_hand_thumb_cmc", ("#FF00FF", (0.8, 1, 1))),
                                 ("left_hand_wrist", ("#00FFFF", (0.8, 1, 1)))]:
            self.assertEqual(get_bone_mesh_color_and_squish(marker), expected, marker)
        with self.assertRaisesRegex(ValueError, "must have 'right' or 'left' in their name, "
                                                "not hand_middle"):
            get_bone_mesh_color_and_squish("hand_middle")

    def test_colours(self):
        self.assertEqual(color_channels("#FF00FF"), (1.0, 0.0, 1.0))
        self.assertEqual(color_channels("#002500"), (0.0, 37 / 255, 0.0))
        self.assertEqual(color_channels([0.1, 0.2, 0.3, 1.0]), (0.1, 0.2, 0.3))
        self.assertEqual(color_channels(np.array([0.5, 0.5, 0.5])), (0.5, 0.5, 0.5))
        for bad in ("FF00FF", 7, [1.0, 0.0]):
            with self.assertRaisesRegex(ValueError, "Color must be a hex string or a "
                                                    "list/tuple/array of length 3 or 4"):
                color_channels(bad)


class VertexGroupFitTest(unittest.TestCase):
    def test_a_group_lands_on_its_bone(self):
        """Moved onto the head, scaled about it and turned onto the bone; others stay."""
        mesh = mesh_of(part("shin.R", (1, 1, 1), (1, 1, 3), extra=[(1.5, 1, 2)]),
                       (np.array([[9.0, 9.0, 9.0]]), {}))
        bones = {"shin.R": bone((0, 0, 0), (0.5, 0, 0))}
        printed = quietly(fit_vertex_groups, mesh, {"shin.R": "shin.R"}, bones)[1]
        self.assertEqual(printed, "")
        # Length 2 -> 0.5 (factor 0.25), +z turned onto +x: the side vertex (0.5 off the
        # axis along +x, halfway) lands at 0.125 along -z.
        np.testing.assert_allclose(mesh.positions, [[0, 0, 0], [0.5, 0, 0], [0.25, 0, -0.125],
                                                    [9, 9, 9]], atol=1e-12)

    def test_turns(self):
        cases = [((0, 0, 1), (0, 0, 2)), ((0, 0, 1), (0, 0, -1)), ((1, 0, 0), (-3, 0, 0)),
                 ((0.3, -0.2, 0.9), (-0.1, 0.7, 0.2))]
        for v, w in cases:
            v, w = np.array(v, dtype=float), np.array(w, dtype=float)
            v, w = v / np.linalg.norm(v), w / np.linalg.norm(w)
            rotation = rotation_matrix_onto(v, w)
            np.testing.assert_allclose(rotation @ v, w, atol=1e-12)
            np.testing.assert_allclose(rotation @ rotation.T, np.eye(3), atol=1e-12)
            self.assertAlmostEqual(np.linalg.det(rotation), 1.0)
        # Already aligned: not turned at all.
        np.testing.assert_array_equal(rotation_matrix_onto(np.array([0.0, 0.6, 0.8]),
                                                           np.array([0.0, 0.6, 0.8])), np.eye(3))

    def test_pelvis_is_scaled_by_its_width(self):
        positions = np.array([[0, 0, 1], [0, 0.2, 1], [-0.3, 0, 1], [0.3, 0, 1]], dtype=float)
        groups = {"pelvis": np.arange(4), "pelvis_origin": np.array([0]),
                  "pelvis_end": np.array([1]), "pelvis_right": np.array([2]),
                  "pelvis_left": np.array([3])}
        mesh = VertexGroupMesh("tamsel_mesh", positions, groups)
        bones = {"pelvis": bone((0, 0, 0.9), (0, 0.05, 0.9)),
                 "pelvis.R": bone((0, 0, 0.9), (-0.1, 0, 0.9)),
                 "pelvis.L": bone((0, 0, 0.9), (0.12, 0, 0.9))}
        quietly(fit_vertex_groups, mesh, {"pelvis": "pelvis"}, bones)
        # Width 0.6 -> 0.22 about the pelvis head; the direction +y is the bone's already.
        factor = 0.22 / 0.6
        np.testing.assert_allclose(mesh.positions, [[0, 0, 0.9], [0, 0.2 * factor, 0.9],
                                                    [-0.3 * factor, 0, 0.9],
                                                    [0.3 * factor, 0, 0.9]], atol=1e-12)

    def test_a_group_without_its_end_anchor_is_only_moved(self):
        positions, groups = part("neck", (0, 0, 1), (0, 0, 2))
        del groups["neck_end"]
        mesh = VertexGroupMesh("tamsel_mesh", positions, groups)
        bones = {"neck": bone((1, 0, 0), (1, 0.5, 0))}
        _, printed = quietly(translate_vertex_groups, mesh, {"neck": "neck"}, bones)
        self.assertEqual(printed, "The vertex group 'neck_end' does not exist.\n")
        _, printed = quietly(scale_vertex_groups, mesh, {"neck": "neck"}, bones)
        self.assertEqual(printed, "")
        _, printed = quietly(rotate_vertex_groups, mesh, {"neck": "neck"}, bones)
        self.assertEqual(printed, "The vertex group 'neck_end' does not exist.\n")
        np.testing.assert_allclose(mesh.positions, positions + [1, 0, -1])

    def test_skipped_groups_stay_with_a_line_each(self):
        positions, groups = part("f_index.01.L", (0, 0, 1), (0, 0, 2))
        nan_positions, nan_groups = part("neck", (0, 0, 1), (0, 0, 2), offset=3)
        mesh = mesh_of((positions, groups), (nan_positions, nan_groups))
        bones = {"neck": bone((math.nan, 0, 0), (1, 0, 0))}
        table = {"f_index.01.L": "f_index.01.L", "neck": "neck"}
        _, printed = quietly(fit_vertex_groups, mesh, table, bones)
        self.assertEqual(printed.splitlines(), [
            "Skipping translation for vertex group 'f_index.01.L': hand bone 'f_index.01.L' "
            "does not exist.",
            "Skipping translation for vertex group 'neck': invalid (NaN) bone position for "
            "'neck' — leaving untranslated.",
            "Skipping scaling for vertex group 'f_index.01.L': hand bone 'f_index.01.L' does "
            "not exist.",
            "Skipping scaling for vertex group 'neck': invalid (NaN) bone data for 'neck' — "
            "leaving unscaled.",
            "Skipping rotation for vertex group 'f_index.01.L': hand bone 'f_index.01.L' does "
            "not exist.",
            "Skipping rotation for vertex group 'neck': invalid bone vector (zero-length or "
            "NaN) for 'neck' — leaving unrotated."])
        np.testing.assert_array_equal(mesh.positions, mesh.original_positions)

    def test_failures(self):
        positions, groups = part("thigh.R", (0, 0, 1), (0, 0, 2), extra=[(0, 0, 1)])
        bones = {"thigh.R": bone((0, 0, 0), (0, 0, -1))}
        table = {"thigh.R": "thigh.R"}

        def without(name):
            return {key: value for key, value in groups.items() if key != name}

        cases = [
            ("missing group", without("thigh.R"), bones,
             "The vertex group 'thigh.R' does not exist in the mesh 'tamsel_mesh'"),
            ("missing origin", without("thigh.R_origin"), bones,
             "The vertex group 'thigh.R_origin' does not exist"),
            ("empty origin", {**groups, "thigh.R_origin": np.empty(0, dtype=int)}, bones,
             "The vertex group 'thigh.R_origin' of the mesh 'tamsel_mesh' holds no vertex"),
            ("missing body bone", groups, {},
             "The bone 'thigh.R' of vertex group 'thigh.R' does not exist in the armature"),
            ("coinciding anchors", {**groups, "thigh.R_end": np.array([2])}, bones,
             "The anchors 'thigh.R_origin' and 'thigh.R_end' of the mesh 'tamsel_mesh' "
             "coincide"),
        ]
        for label, case_groups, case_bones, message in cases:
            with self.subTest(label):
                mesh = VertexGroupMesh("tamsel_mesh", positions, case_groups)
                with self.assertRaisesRegex(ValueError, message):
                    quietly(fit_vertex_groups, mesh, table, case_bones)


class AssetFigureTest(unittest.TestCase):
    """The asset's figure: every fitted group has its one-vertex anchors on its bone's ends."""

    def test_figure(self):
        figure = build_figure()
        self.assertAlmostEqual(len(figure.faces), 20000, delta=1000)
        bones = figure_bones()
        self.assertEqual(len(bones), 63)
        positions = np.vstack(figure.vertices)
        groups = {name: np.unique(np.concatenate([indices for indices, _ in entries]))
                  for name, entries in figure.groups.items()}
        self.assertTrue(set(bones) <= set(groups))
        for group in get_tamsel_vertex_groups():
            for anchor, end in (("_origin", "head"), ("_end", "tail")):
                members = groups[group + anchor]
                self.assertEqual(len(members), 1, group + anchor)
                np.testing.assert_allclose(positions[members[0]], getattr(bones[group], end),
                                           atol=1e-12)
        for anchor, hip in (("pelvis_left", "pelvis.L"), ("pelvis_right", "pelvis.R")):
            np.testing.assert_allclose(positions[groups[anchor][0]], bones[hip].tail, atol=1e-12)
        # Fitting the figure to its own bones changes nothing.
        mesh = VertexGroupMesh("tamsel_mesh", positions, groups)
        bone_info = {name: bone(b.head, b.tail) for name, b in bones.items()}
        quietly(fit_vertex_groups, mesh, get_tamsel_vertex_groups(), bone_info)
        np.testing.assert_allclose(mesh.positions, positions, atol=1e-12)


if __name__ == "__main__":
    unittest.main()
