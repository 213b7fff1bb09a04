"""A scene saved by the server's background export, opened with the add-on enabled: the
recording is in scope, so the scoped commands work on it; then commands that must refuse, and
Load Data after a failed load and from pose and edit mode, each with the report it gives."""

import json
import tempfile
import unittest
from pathlib import Path

from blender_harness import TESTS_FOLDER, run_blender
from test_run_blender_export import exported_take

NAME = "take"


class SavedSceneCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.recording, blend_path, cls.export_run = exported_take(folder, name=NAME, frames=30)
        cls.not_a_recording = folder / "not_a_recording"
        cls.not_a_recording.mkdir()
        cls.models = folder / "models"
        # An earlier video export that nothing may overwrite.
        cls.earlier_video = cls.recording.path / "video_export" / f"{NAME}_showcase.mp4"
        cls.earlier_video.parent.mkdir()
        cls.earlier_video.write_bytes(b"an earlier export")
        report_path = folder / "report.json"
        cls.commands = run_blender(
            ["--python", str(TESTS_FOLDER / "in_blender" / "saved_scene_commands.py"), "--",
             str(report_path), str(blend_path), str(cls.recording.path),
             str(cls.not_a_recording), str(cls.models)])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout[-3000:])
        self.assertEqual(self.commands.returncode, 0, self.commands.stdout[-5000:])

    def test_the_opened_recording_is_in_scope_for_every_scoped_command(self):
        report = self.report
        self.assertEqual(report["opened"], {"loaded": [f"{NAME}_origin"],
                                            "scope": f"{NAME}_origin",
                                            "recording_path": str(self.recording.path)})
        self.assertEqual(report["foot_locking"], ["FINISHED"])
        self.assertTrue(report["foot_keys_changed"])
        for command, result in report["scoped"].items():
            self.assertEqual(result, ["FINISHED"], command)
        self.assertTrue({"com_vertical_projection", "base_of_support"}
                        <= set(report["objects"]))
        self.assertEqual([path.name for path in self.models.iterdir()], [f"{NAME}.bvh"])
        self.assertTrue(report["bone_order_kept"])
        self.assertTrue(report["markers_hidden"])

    def test_command_table(self):
        report = self.report
        # (command, what it gives)
        table = [
            ("clear_scene", ["FINISHED"]),
            ("detect_bone_mapping_without_armature", "Error: No source armature chosen"),
            ("retarget_without_armature", "Error: No source armature chosen"),
            ("export_video_with_nothing_loaded",
             "Error: No data parent in scope: load a recording first"),
            ("load_in_pose_mode", ["FINISHED"]),
            ("load_in_edit_mode", ["FINISHED"]),
        ]
        for command, expected in table:
            with self.subTest(command):
                self.assertEqual(report[command], expected)
        self.assertEqual(self.earlier_video.read_bytes(), b"an earlier export")
        self.assertRegex(report["load_not_a_recording"], r"^Error: ")
        # The failed load took back all it made: the next load's names are free.
        self.assertEqual(report["blocks_after_failed_load"],
                         dict.fromkeys(report["blocks_after_failed_load"], 0))
        self.assertEqual(report["listing_after_failed_load"]["loaded"], [])
        self.assertEqual(report["after_first_load"]["loaded"], [f"{NAME}_origin"])
        self.assertEqual(report["after_first_load"]["scope"], f"{NAME}_origin")
        self.assertIn("videos_parent", report["parents"])
        self.assertNotIn("videos_parent.001", report["parents"])
        # A second load adds a second data parent.
        self.assertEqual(report["after_second_load"]["loaded"],
                         [f"{NAME}_origin", f"{NAME}_origin.001"])
        self.assertEqual(report["after_second_load"]["scope"], f"{NAME}_origin.001")
        self.assertEqual(report["mode"], "OBJECT")


if __name__ == "__main__":
    unittest.main()
