"""The mascot asset's build script in headless Blender: two runs give the same mesh, a fresh
Blender opens what they write, and the committed asset is what the script builds."""

import json
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import ADDON_FOLDER, TESTS_FOLDER, run_blender
from quiltra_blender_addon.data_models.mascot.mascot_tables import get_tamsel_vertex_groups

BUILD_SCRIPT = ADDON_FOLDER / "tools" / "build_tamsel_mesh_asset.py"
TAMSEL_FULL_MESH_PATH = (ADDON_FOLDER / "quiltra_blender_addon" / "assets"
                         / "tamsel_full_mesh_20k_faces.blend")
INSPECT = TESTS_FOLDER / "in_blender" / "inspect_mascot_asset.py"


def inspect(folder, asset):
    report_path = Path(folder) / f"{Path(asset).stem}.json"
    run = run_blender([str(asset), "--python", str(INSPECT), "--", str(report_path)])
    if run.returncode != 0:
        raise AssertionError(run.stdout)
    return json.loads(report_path.read_text())


class TamselAssetTest(unittest.TestCase):
    def test_two_builds_and_the_committed_asset(self):
        with tempfile.TemporaryDirectory() as folder:
            reports = []
            for name in ("first", "second"):
                asset = Path(folder) / f"{name}.blend"
                run = run_blender(["--python", str(BUILD_SCRIPT), "--", str(asset)])
                self.assertEqual(run.returncode, 0, run.stdout)
                reports.append(inspect(folder, asset))
            committed = inspect(folder, TAMSEL_FULL_MESH_PATH)
        first, second = reports
        for report in (second, committed):
            for key in ("faces", "vertices", "positions_digest", "groups", "group_sizes"):
                self.assertEqual(report[key], first[key], key)
        self.assertEqual(first["file_version"][:2], [3, 4])
        self.assertEqual(first["objects"], ["tamsel_mesh"])
        self.assertEqual((first["type"], first["parent"]), ("MESH", None))
        np.testing.assert_array_equal(first["matrix_world"], np.eye(4))
        self.assertAlmostEqual(first["faces"], 20000, delta=1000)

        sizes = first["group_sizes"]
        rig_bones = {"pelvis.R", "pelvis.L", "shoulder.R", "shoulder.L", "hand.R", "hand.L",
                     "thumb.carpal.R", "thumb.carpal.L"} | set(get_tamsel_vertex_groups())
        self.assertEqual(len(rig_bones), 63)
        for bone in rig_bones:
            self.assertGreater(sizes[bone], 100, bone)
        for group in get_tamsel_vertex_groups():
            self.assertEqual((sizes[f"{group}_origin"], sizes[f"{group}_end"]), (1, 1), group)
        self.assertEqual((sizes["pelvis_left"], sizes["pelvis_right"]), (1, 1))
        self.assertEqual(len(sizes), 63 + 2 * 55 + 2)


if __name__ == "__main__":
    unittest.main()
