"""The gauge and the plot drawn in a windowed Blender under xvfb-run: the viewport changes inside
their boxes only, and clearing them restores it."""

import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, blender_environment, blender_executable
from test_run_blender_export import exported_take

BORDER_PX = 2  # border and lines may reach a pixel past the box


@unittest.skipIf(shutil.which("xvfb-run") is None, "xvfb-run is not installed")
class WindowedOverlaysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        recording, blend_path, cls.export_run = exported_take(folder)
        user_folder = folder / "user"
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", blender_executable(),
                   "--factory-startup", str(blend_path), "--python",
                   str(TESTS_FOLDER / "in_blender" / "windowed_overlays.py"), "--",
                   str(recording.path), str(folder)]
        cls.blender_run = subprocess.run(command, env=blender_environment(user_folder),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace",
                                 timeout=300)
        report_path = folder / "report.json"
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else {}
        cls.shots = {name: np.load(folder / f"{name}.npy")
                     for name in ("before", "with", "after") if (folder / f"{name}.npy").exists()}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_step_ran(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout[-3000:])
        self.assertNotIn("error", self.report, self.report.get("error"))
        self.assertEqual(len(self.report.get("steps", [])), 12, self.blender_run.stdout[-3000:])
        self.assertNotIn("Traceback", self.blender_run.stdout)

    def test_the_charts_change_the_viewport_inside_their_boxes_only(self):
        before, with_charts = self.shots["before"], self.shots["with"]
        self.assertEqual(before.shape, with_charts.shape)
        changed = np.any(before != with_charts, axis=2)
        offset_x, offset_y = self.report["region"][:2]
        self.assertEqual(self.report["boxes"], [[10, 10, 400, 300], [420, 10, 400, 300]])
        allowed = np.zeros_like(changed)
        for x, y, width, height in self.report["boxes"]:
            rows = slice(offset_y + y - BORDER_PX, offset_y + y + height + BORDER_PX)
            columns = slice(offset_x + x - BORDER_PX, offset_x + x + width + BORDER_PX)
            allowed[rows, columns] = True
            self.assertGreater(changed[rows, columns].mean(), 0.5)
        self.assertFalse(np.any(changed & ~allowed), np.argwhere(changed & ~allowed)[:10])

    def test_clearing_restores_the_viewport(self):
        np.testing.assert_array_equal(self.shots["after"], self.shots["before"])

    def test_a_gauge_past_the_data_reads_zero(self):
        self.assertEqual(self.report["gauge_angle_past_the_data"], 0.0)
        drawn = self.report["drawn_past_the_data"]
        self.assertIn("0.0°", drawn)
        self.assertIn("Sagittal Plane", drawn)
        # The plot has no marker and no value past its last row: only the gauge's value.
        self.assertEqual([text for text in drawn if text.endswith("°")], ["0.0°"])


if __name__ == "__main__":
    unittest.main()
