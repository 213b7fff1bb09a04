import os
import tempfile
import unittest
from pathlib import Path

from quiltra_blender_addon.utilities.file_rollback import files_restored_on_failure


def tree(folder: Path) -> dict:
    """Every entry under the folder: a folder as None, a file as (bytes, mtime)."""
    return {str(path.relative_to(folder)): None if path.is_dir() else
            (path.read_bytes(), path.stat().st_mtime_ns) for path in folder.rglob("*")}


class FilesRestoredOnFailureTest(unittest.TestCase):
    def setUp(self):
        context = tempfile.TemporaryDirectory()
        self.addCleanup(context.cleanup)
        self.folder = Path(context.name) / "take"
        (self.folder / "saved_data" / "npy").mkdir(parents=True)
        (self.folder / "output_data").mkdir()
        for name, text in (("saved_data/npy/body.npy", "old body"),
                           ("saved_data/readme.md", "old readme"),
                           ("output_data/joint_angles.csv", "old angles"),
                           ("output_data/input.npy", "input")):
            (self.folder / name).write_text(text)
            os.utime(self.folder / name, ns=(1_000_000_000, 1_000_000_000))
        self.paths = [self.folder / "saved_data", self.folder / "output_data" / "joint_angles.csv",
                      self.folder / "output_data" / "joint_angles.npy",
                      self.folder / "3d_models", self.folder / "saved_data" / "readme.md"]

    def write_everything(self):
        """What a build does: overwrite, add, remove, and make folders, inside the paths."""
        (self.folder / "saved_data" / "npy" / "body.npy").write_text("new body, longer")
        (self.folder / "saved_data" / "readme.md").unlink()
        (self.folder / "saved_data" / "csv").mkdir()
        (self.folder / "saved_data" / "csv" / "body.csv").write_text("new")
        (self.folder / "output_data" / "joint_angles.csv").write_text("new angles")
        (self.folder / "output_data" / "joint_angles.npy").write_text("new")
        (self.folder / "3d_models").mkdir()
        (self.folder / "3d_models" / "take.fbx").write_text("new")

    def test_a_failure_puts_every_file_back_and_success_keeps_the_new_ones(self):
        before = tree(self.folder)
        with self.assertRaisesRegex(RuntimeError, "stage failed"):
            with files_restored_on_failure(self.paths):
                self.write_everything()
                raise RuntimeError("stage failed")
        self.assertEqual(tree(self.folder), before)

        with files_restored_on_failure(self.paths):
            self.write_everything()
        after = tree(self.folder)
        self.assertEqual(after["3d_models/take.fbx"][0], b"new")
        self.assertNotIn("saved_data/readme.md", after)

    def test_paths_outside_are_left_alone(self):
        with self.assertRaises(KeyError):
            with files_restored_on_failure([self.folder / "saved_data"]):
                (self.folder / "output_data" / "input.npy").write_text("changed elsewhere")
                (self.folder / "notes.txt").write_text("the user's")
                raise KeyError("x")
        self.assertEqual((self.folder / "output_data" / "input.npy").read_text(),
                         "changed elsewhere")
        self.assertTrue((self.folder / "notes.txt").exists())


if __name__ == "__main__":
    unittest.main()
