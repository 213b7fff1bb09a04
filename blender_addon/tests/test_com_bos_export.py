"""The centre-of-mass projection and bases of support built headless on the fixture's scene,
their keys checked frame by frame against scipy's hull of the contact discs, and the re-opened
scene."""

import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np
from scipy.spatial import ConvexHull

from blender_harness import TESTS_FOLDER, run_blender
from test_run_blender_export import exported_take

CONTACTS = ["right_heel", "left_heel", "right_foot_index", "left_foot_index"]
FRAMES = list(range(40))
DISC_VERTICES = 32  # Blender's mesh circle default


def disc_points(center_xy, radius):
    angles = 2 * np.pi * np.arange(DISC_VERTICES) / DISC_VERTICES
    return np.asarray(center_xy) + radius * np.column_stack([np.cos(angles), np.sin(angles)])


def states(keys):
    """frame -> keyed value, as a list over FRAMES of booleans."""
    return [keys[str(frame)] > 0.5 for frame in FRAMES]


class ComBosExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        _, blend_path, cls.export_run = exported_take(folder)
        saved = folder / "with_com_bos.blend"
        cls.build_run = run_blender([
            str(blend_path), "--python", str(TESTS_FOLDER / "in_blender" / "build_com_bos.py"),
            "--", str(folder / "build.json"), str(saved)])
        cls.inspect_run = run_blender([
            str(saved), "--python", str(TESTS_FOLDER / "in_blender" / "inspect_com_bos.py"),
            "--", str(folder / "inspect.json")])
        cls.build = json.loads((folder / "build.json").read_text())
        cls.reopened = json.loads((folder / "inspect.json").read_text())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_runs_end_well(self):
        for run in (self.export_run, self.build_run, self.inspect_run):
            self.assertEqual(run.returncode, 0, run.stdout[-3000:])

    def test_the_projection_is_added_once(self):
        self.assertEqual(self.build_run.stdout.count(
            "COM Vertical Projection already exists, returning..."), 1)
        self.assertFalse(self.build["second_projection"])
        self.assertEqual(self.build["projections"], ["com_vertical_projection"])

    def test_every_frame_of_the_range_is_keyed(self):
        self.assertEqual(self.build["frame_range"], [0, 39])
        for threshold, base in self.build["bases"].items():
            for name, keys in list(base["contacts"].items()) + list(base["projection"].items()):
                with self.subTest(threshold=threshold, keys=name):
                    self.assertEqual(sorted(map(int, keys)), FRAMES)

    def test_feet_above_the_threshold_key_everything_off_and_neutral(self):
        base = self.build["bases"]["0.01"]
        for name in CONTACTS:
            self.assertFalse(any(states(base["contacts"][name])), name)
        self.assertFalse(any(states(base["projection"]["visible"])))

    def test_one_heel_down_gives_one_disc(self):
        base = self.build["bases"]["0.1"]
        for frame in range(5, 10):
            down = [name for name in CONTACTS if states(base["contacts"][name])[frame]]
            self.assertEqual(down, ["right_heel"], frame)
        heel = np.array(self.build["positions"]["right_heel"][7][:2])
        disc = np.array(self.build["one_heel_disc"])
        self.assertEqual(len(disc), DISC_VERTICES)
        np.testing.assert_allclose(np.linalg.norm(disc - heel, axis=1), 0.07, atol=1e-4)
        # The centre of mass stands 0.11 m from the heel: outside that disc.
        self.assertGreater(np.linalg.norm(np.array(self.build["center_of_mass_at_7"][:2]) - heel),
                           0.07)
        self.assertEqual(states(base["projection"]["visible"])[5:10], [True] * 5)
        self.assertEqual(states(base["projection"]["in"])[5:10], [False] * 5)

    def test_keys_agree_with_scipy_on_every_frame(self):
        positions = {name: np.array(values) for name, values in self.build["positions"].items()}
        projection = positions["projection"][:, :2]
        checked = set()
        for threshold, base in self.build["bases"].items():
            keyed_visible = states(base["projection"]["visible"])
            keyed_in = states(base["projection"]["in"])
            for frame in FRAMES:
                down = [name for name in CONTACTS
                        if positions[name][frame, 2] < float(threshold)]
                with self.subTest(threshold=threshold, frame=frame):
                    self.assertEqual([states(base["contacts"][name])[frame] for name in CONTACTS],
                                     [name in down for name in CONTACTS])
                    self.assertEqual(keyed_visible[frame], bool(down))
                    if not down:
                        # No contact: the in/out switch keeps the previous frame's state.
                        self.assertEqual(keyed_in[frame], frame > 0 and keyed_in[frame - 1])
                        continue
                    points = np.vstack([disc_points(positions[name][frame, :2], 0.07)
                                        for name in down])
                    hull = ConvexHull(points)
                    distance = np.max(hull.equations[:, :2] @ projection[frame]
                                      + hull.equations[:, 2])
                    if abs(distance) > 1e-6:  # not on the outline
                        self.assertEqual(keyed_in[frame], distance < 0)
                        checked.add(distance < 0)
        self.assertEqual(checked, {True, False})

    def test_a_data_parent_without_foot_markers(self):
        no_feet = self.build["no_feet"]
        self.assertEqual((no_feet["circles"], no_feet["vertices"], no_feet["contacts"]),
                         ([], 0, {}))
        self.assertFalse(any(states(no_feet["projection"]["visible"])))
        self.assertFalse(any(states(no_feet["projection"]["in"])))

    def test_contact_without_an_area_keys_out_of_support(self):
        point = self.build["point_feet"]
        self.assertEqual(point["vertices"], 1)
        self.assertTrue(all(states(point["projection"]["visible"])))
        self.assertFalse(any(states(point["projection"]["in"])))
        # The same heel with discs of 7 cm under the centre of mass: inside.
        self.assertTrue(all(states(self.build["disc_feet"]["projection"]["in"])))

    def test_the_reopened_scene_keeps_everything(self):
        projection = self.reopened["com_vertical_projection"]
        self.assertEqual(projection["parent"], "take_origin")
        np.testing.assert_allclose(projection["scale"], [0.025] * 3)
        self.assertEqual(projection["constraints"],
                         [["COPY_LOCATION", "center_of_mass", [True, True, False]]])
        colors = [[1.0, 1.0, 0.0, 1.0], [0.0, 0.125, 1.0, 1.0], [1.0, 0.0, 0.0, 1.0]]
        self.assertEqual(projection["materials"],
                         [[f"com_vertical_projection{suffix}", color, color]
                          for suffix, color in zip(("_Neutral", "_In_BOS", "_Out_BOS"), colors)])
        self.assertEqual(projection["modifiers"], [["Geometry Nodes_com_vertical_projection"] * 2])
        self.assertEqual(projection["nodes"], [
            "BOS Visible Switch", "Group Input", "Group Output", "In-Out BOS Switch",
            "Material In BOS", "Material Neutral", "Material Out BOS", "Set Material"])
        self.assertIn(["In-Out BOS Switch", "BOS Visible Switch"], projection["links"])
        # The last base of support added decides the projection's keys.
        last = self.build["bases"]["0.1"]["projection"]
        for name, keys in (("In-Out BOS Switch", last["in"]),
                           ("BOS Visible Switch", last["visible"])):
            curve = next(v for k, v in projection["curves"].items() if f'"{name}"' in k)
            self.assertEqual([[int(f), v] for f, v in curve],
                             [[frame, keys[str(frame)]] for frame in FRAMES])

        base = self.reopened["base_of_support.002"]
        self.assertEqual(base["modifiers"], [["Geometry Nodes_base_of_support.002"] * 2])
        self.assertEqual(base["materials"], [["base_of_support.002", [1.0, 1.0, 1.0, 0.5], None]])
        np.testing.assert_allclose(base["location"], [0.0, 0.0, 0.002])
        for name in CONTACTS:
            for prefix in ("Mesh Circle_", "Set Position_", "Switch_"):
                self.assertIn(prefix + name, base["nodes"])
            self.assertIn([f"Switch_{name}", "Join Geometry"], base["links"])
        for link in (["Join Geometry", "Convex Hull"], ["Convex Hull", "Set Material"],
                     ["Material", "Set Material"], ["Set Material", "Group Output"]):
            self.assertIn(link, base["links"])
        self.assertNotIn("Group Input", {link[0] for link in base["links"]})
        switch = base["curves"]['nodes["Switch_right_heel"].inputs[1].default_value[0]']
        self.assertEqual([int(f) for f, _ in switch], FRAMES)
        # Offsets are keyed only on the frames whose disc is on.
        offset = base["curves"]['nodes["Set Position_left_heel"].inputs[3].default_value[0]']
        self.assertEqual([int(f) for f, _ in offset], [f for f in FRAMES if f not in range(5, 10)])
        self.assertTrue(all(math.isclose(v, 0.1, abs_tol=1e-6) for _, v in offset))


if __name__ == "__main__":
    unittest.main()
