"""The interface in Blender runs of its own: a windowed Blender (under a virtual display) draws the
add-on's sidebar tab without errors and, enabling the add-on over an exported scene, lists its
recording; the entry file run as a script without a recording registers the add-on."""

import json
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from blender_harness import (ADDON_FOLDER, TESTS_FOLDER, blender_environment, blender_executable,
                             run_blender)
from fixtures.synthetic_recording import write_synthetic_recording
from test_run_blender_export import exported_take

PANELS = ["VIEW3D_PT_quiltra_main_panel", "VIEW3D_PT_load_data", "VIEW3D_PT_data_view_panel",
          "VIEW3D_PT_animation_panel", "VIEW3D_PT_export_3d_model_panel",
          "VIEW3D_PT_export_video_panel"]


@unittest.skipUnless(shutil.which("xvfb-run"), "xvfb-run is not installed")
class WindowedPanelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            recording = write_synthetic_recording(folder, name="walk.slow", frames=12)
            report = folder / "report.json"
            environment = blender_environment(folder / "user")
            cls.blender = subprocess.run(
                ["xvfb-run", "-a", blender_executable(), "--factory-startup", "--python",
                 str(TESTS_FOLDER / "in_blender" / "draw_panels.py"), "--", str(recording.path),
                 str(report)],
                env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                timeout=300)
            cls.report = json.loads(report.read_text()) if report.exists() else None

    def setUp(self):
        self.assertIsNotNone(self.report, self.blender.stdout[-4000:])

    def test_every_panel_draws_before_and_after_a_load_without_errors(self):
        self.assertEqual(self.report["panels"], PANELS)
        for moment in ("before_load", "after_load"):
            with self.subTest(moment):
                drawn = self.report["draws"][moment]
                self.assertEqual([p for p in PANELS if drawn.get(p, 0) == 0], [])
        self.assertEqual(self.report["load"], ["FINISHED"])
        self.assertEqual(self.report["scope"], "walk.slow_origin")
        # A field naming a setting that does not exist is only reported on the console.
        for problem in (r"Traceback", r"(?m)^\w*Error: ", r"property not found"):
            found = re.search(problem, self.blender.stdout)
            self.assertIsNone(found, found and self.blender.stdout[found.start() - 500:
                                                                  found.end() + 1500])

    def test_the_key_bindings(self):
        self.assertEqual(self.report["key_bindings"],
                         {"quiltra._load_data": ["R", "PRESS", True, True, False],
                          "quiltra._clear_scene": ["X", "PRESS", True, True, False]})


@unittest.skipUnless(shutil.which("xvfb-run"), "xvfb-run is not installed")
class EnabledOverAnOpenSceneTest(unittest.TestCase):
    def test_the_open_scenes_recording_is_listed_with_its_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            recording, blend_path, export_run = exported_take(folder, frames=8)
            self.assertEqual(export_run.returncode, 0, export_run.stdout[-3000:])
            report = folder / "report.json"
            blender = subprocess.run(
                ["xvfb-run", "-a", blender_executable(), "--factory-startup", str(blend_path),
                 "--python", str(TESTS_FOLDER / "in_blender" / "enable_over_open_file.py"),
                 "--", str(report)],
                env=blender_environment(folder / "user"), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                timeout=300)
            self.assertTrue(report.exists(), blender.stdout[-4000:])
            self.assertEqual(json.loads(report.read_text()),
                             {"loaded": ["take_origin"], "scope": "take_origin",
                              "recording_path": str(recording.path)})


class EntryScriptTest(unittest.TestCase):
    def test_without_a_recording_the_entry_registers_the_add_on(self):
        entry = ADDON_FOLDER / "quiltra_blender_addon" / "__init__.py"
        check = "import bpy; print('LOAD COMMAND', bpy.ops.quiltra._load_data.get_rna_type().name)"
        run = run_blender(["--python", str(entry), "--python-expr", check])
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])
        self.assertIn(f"[QUILTRA-BLENDER-ADDON-INIT] - Running {entry} as main file \n",
                      run.stdout)
        self.assertIn(f"[QUILTRA-BLENDER-ADDON-INIT] - Finished running {entry} as main file!",
                      run.stdout)
        self.assertIn("Finished registering", run.stdout)
        self.assertIn("LOAD COMMAND Load Data", run.stdout)
        self.assertNotIn("LoadING QUILTRA BLENDER ADDON...", run.stdout)


if __name__ == "__main__":
    unittest.main()
