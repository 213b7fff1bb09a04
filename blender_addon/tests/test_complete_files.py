"""A file written whole where the user's path leads: links, permissions, leftovers of a killed
writer and nothing else of their name, names as long as a file name goes, interruptions while a
file is written over in place, a writer killed or interrupted at any line, and errors naming the
user's file."""

import errno
import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from interruption_points import LineTrace, interrupted_at, module_codes, traced
from quiltra_blender_addon.utilities import complete_files, interruptions
from quiltra_blender_addon.utilities.complete_files import written_whole
from writer_at_work import killed_writer_folder, writer_at_work


def write(path: Path, text: str) -> None:
    with written_whole(path) as partial:
        partial.write_text(text)


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


class TemporaryFolderTestCase(unittest.TestCase):
    def setUp(self):
        context = tempfile.TemporaryDirectory()
        self.addCleanup(context.cleanup)
        self.folder = Path(context.name)
        self.addCleanup(os.chmod, self.folder, 0o755)  # a test may have made it read-only


class WrittenWholeTest(TemporaryFolderTestCase):
    def test_a_link_keeps_pointing_at_its_target_which_holds_the_new_file(self):
        assets = self.folder / "assets"
        models = self.folder / "models"
        assets.mkdir()
        models.mkdir()
        asset = assets / "character.fbx"
        asset.write_text("old")
        link = models / "take.fbx"
        link.symlink_to(asset)
        write(link, "new")
        self.assertTrue(link.is_symlink())
        self.assertEqual(os.readlink(link), str(asset))
        self.assertEqual(asset.read_text(), "new")
        self.assertEqual(sorted(os.listdir(models)), ["take.fbx"])
        self.assertEqual(sorted(os.listdir(assets)), ["character.fbx"])
        # A link whose target is not there yet: the target is made, the link stays.
        asset.unlink()
        write(link, "made")
        self.assertTrue(link.is_symlink())
        self.assertEqual(asset.read_text(), "made")

    def test_the_new_file_keeps_the_earlier_ones_permissions(self):
        for permissions in (0o600, 0o664, 0o750):
            with self.subTest(oct(permissions)):
                path = self.folder / "take.bvh"
                path.write_text("old")
                path.chmod(permissions)
                write(path, "new")
                self.assertEqual((path.read_text(), mode(path)), ("new", permissions))

    def test_every_hard_link_sees_the_new_file(self):
        path = self.folder / "take.bvh"
        path.write_text("old, and longer than the new one")
        path.chmod(0o640)
        other = self.folder / "backup.bvh"
        os.link(path, other)
        write(path, "new")
        self.assertEqual((path.read_text(), other.read_text()), ("new", "new"))
        self.assertTrue(path.samefile(other))
        self.assertEqual(mode(path), 0o640)
        write(path, "grows " * 1000)
        self.assertEqual(other.read_text(), "grows " * 1000)
        self.assertEqual(sorted(os.listdir(self.folder)), ["backup.bvh", "take.bvh"])

    def test_a_failed_writer_leaves_the_earlier_file_and_no_temporary_folder(self):
        path = self.folder / "take.fbx"
        path.write_text("old")
        for error in (RuntimeError("exporter failed"), KeyboardInterrupt()):
            with self.subTest(type(error).__name__), self.assertRaises(type(error)):
                with written_whole(path) as partial:
                    partial.write_text("half")
                    raise error
            self.assertEqual(path.read_text(), "old")
            self.assertEqual(os.listdir(self.folder), ["take.fbx"])

    def test_a_temporary_folder_a_killed_writer_left_goes_with_the_next_write(self):
        path = self.folder / "take.fbx"
        path.write_text("old")
        leftover = killed_writer_folder(path)
        (leftover / "sub").mkdir()
        # Not temporary folders of this file: another file's, a user's folder, a link.
        kept = [self.folder / ".other.fbx.k1lled_0.partial", self.folder / ".take.fbx.notes",
                self.folder / ".take.fbx.partial"]
        for folder in kept:
            folder.mkdir()
        outside = self.folder / "outside"
        outside.mkdir()
        (outside / "keep").write_text("kept")
        linked = self.folder / ".take.fbx.l1nked00.partial"
        linked.symlink_to(outside)
        with writer_at_work(path) as live:  # a writer still at work holds its folder's lock
            write(path, "new")
            self.assertTrue(live.exists())
        self.assertEqual(path.read_text(), "new")
        self.assertFalse(leftover.exists())
        for folder in kept + [linked]:
            self.assertTrue(folder.exists(), folder)
        self.assertEqual((outside / "keep").read_text(), "kept")

    def test_a_folder_of_that_name_that_no_writer_marked_is_left_alone(self):
        """Named as a temporary folder of the file, but a user's (with the files of a killed
        writer's in it, or a mark that names another folder or file, or a mark that is a link
        to a killed writer's), or the folder of a writer that could not lock it."""
        path = self.folder / "take.bvh"
        path.write_text("old")
        leftover = killed_writer_folder(path)
        users = [self.folder / f".take.bvh.{name}.partial"
                 for name in ("abcd1234", "zz99zz99", "copied00", "linked00", "ren4med0")]
        for folder in users:
            (folder / "sub").mkdir(parents=True)
            (folder / "notes.txt").write_text("the user's")
            (folder / "sub" / "data.txt").write_text("the user's too")
        mark = leftover / ".quiltra_blender_addon_export"
        shutil.copy(mark, users[2])
        (users[3] / mark.name).symlink_to(mark)
        # A killed writer's folder under a name of another writer's file.
        renamed = killed_writer_folder(self.folder / "other.bvh")
        shutil.copy(renamed / mark.name, users[4])
        with mock.patch.object(complete_files.fcntl, "flock",
                               side_effect=OSError(errno.ENOLCK, "No locks available")):
            with written_whole(path) as partial:
                self.assertTrue(leftover.exists())  # no lock to prove it abandoned: it waits
                partial.write_text("written without a lock")
                # Another writer (with locks) cleans up meanwhile, and is killed.
                killed = killed_writer_folder(path)
                self.assertFalse(leftover.exists())
                self.assertTrue(partial.exists())
        self.assertEqual(path.read_text(), "written without a lock")
        write(path, "new")
        self.assertEqual(path.read_text(), "new")
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted([folder.name for folder in users + [renamed]] + ["take.bvh"]))
        self.assertFalse(killed.exists())
        for folder in users:
            self.assertEqual((folder / "notes.txt").read_text(), "the user's")
            self.assertEqual((folder / "sub" / "data.txt").read_text(), "the user's too")

    def test_a_file_named_as_long_as_a_file_name_goes(self):
        for name in ("a" * 234 + ".fbx", "b" * 251 + ".bvh", "\u00e9" * 125 + ".fbx"):
            with self.subTest(length=len(os.fsencode(name))):
                path = self.folder / name
                write(path, "new")
                leftover = killed_writer_folder(path)
                self.assertLessEqual(len(os.fsencode(leftover.name)), 255)
                write(path, "newer")
                self.assertEqual(path.read_text(), "newer")
                self.assertEqual(os.listdir(self.folder), [name])
                path.unlink()

    def test_an_interruption_while_writing_over_in_place_leaves_one_whole_file(self):
        """SIGINT as each line of the in-place copy runs (small chunks: many rounds of its loop),
        a file that grows and one that shrinks: the earlier file or the new one, never a mix."""
        path = self.folder / "take.bvh"
        path.write_bytes(b"")
        os.link(path, self.folder / "backup.bvh")
        for old, new in ((b"o" * 10000, b"n" * 15000), (b"O" * 15000, b"N" * 10000)):
            for step in range(1, 1000):
                with self.subTest(size=len(new), step=step):
                    path.write_bytes(old)
                    with mock.patch.object(complete_files, "_COPY_CHUNK", 4096), \
                            interrupted_at(complete_files._write_over, None, step) as point:
                        try:
                            with written_whole(path) as partial:
                                partial.write_bytes(new)
                        except KeyboardInterrupt:
                            pass
                    self.assertIn(path.read_bytes(), (old, new))
                    self.assertEqual(sorted(os.listdir(self.folder)), ["backup.bvh", "take.bvh"])
                    if not point.fired:
                        break
            self.assertGreater(step, 20)

    def test_a_writer_killed_at_any_line_leaves_nothing_the_next_write_keeps(self):
        """Killed as each line of the write runs (a link to the file too): the file is the
        earlier or the new one, and the next write leaves no folder of the dead writer."""
        codes = module_codes(complete_files, interruptions)
        target = self.folder / "take.fbx"
        for path in (target, self.folder / "link.fbx"):
            if path != target:
                path.symlink_to(target)
            for event in range(1, 10000):
                with self.subTest(path=path.name, event=event):
                    target.write_text("earlier")
                    trace = LineTrace(codes, fire=lambda number, line, first: number == event,
                                      action=lambda: os.kill(os.getpid(), signal.SIGKILL))
                    child = os.fork()
                    if child == 0:
                        try:
                            with traced(trace):
                                write(path, "new")
                        finally:
                            os._exit(0)
                    _, status = os.waitpid(child, 0)
                    killed = os.WIFSIGNALED(status)
                    self.assertIn(target.read_text(), ("earlier", "new"))
                    write(path, "next")
                    self.assertEqual(target.read_text(), "next")
                    self.assertEqual(sorted(os.listdir(self.folder)),
                                     sorted({"take.fbx", path.name}))
                    if not killed:
                        break
            self.assertGreater(event, 40)

    def test_an_interruption_at_any_line_leaves_no_folder_and_no_descriptor(self):
        """SIGINT as each line of the write runs, up to the folder's removal: the file is the
        earlier or the new one, the temporary folder is gone and its lock let go."""
        codes = module_codes(complete_files, interruptions)
        path = self.folder / "take.bvh"
        descriptors = sorted(os.listdir("/proc/self/fd"))
        for event in range(1, 10000):
            with self.subTest(event=event):
                path.write_text("earlier")
                with traced(LineTrace(codes, fire=lambda number, line, first: number == event)
                            ) as trace:
                    try:
                        write(path, "new")
                    except KeyboardInterrupt:
                        pass
                self.assertIn(path.read_text(), ("earlier", "new"))
                self.assertEqual(os.listdir(self.folder), ["take.bvh"])
                self.assertEqual(sorted(os.listdir("/proc/self/fd")), descriptors)
                if not trace.fired:
                    break
        self.assertGreater(event, 40)

    def test_a_folder_in_the_way_is_named_before_writing(self):
        path = self.folder / "take.fbx"
        path.mkdir()
        with self.assertRaises(IsADirectoryError) as raised:
            with written_whole(path):
                self.fail("the writer ran")
        self.assertEqual(str(raised.exception), f"[Errno 21] Is a directory: '{path}'")

    def test_as_an_ordinary_owner(self):
        """The permission cases need a process that the permissions bind: root is run in a user
        namespace of its own, where it owns its files but may not pass over their permissions."""
        if os.geteuid() != 0:
            self.skipTest("OrdinaryOwnerTest runs on its own")
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed")
        run = subprocess.run(
            [unshare, "--user", sys.executable, "-m", "unittest", "-v",
             f"{__name__}.OrdinaryOwnerTest"], cwd=Path(__file__).parent,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertNotIn("skipped", run.stdout)
        self.assertIn("Ran 3 tests", run.stdout)


class OrdinaryOwnerTest(TemporaryFolderTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() == 0:
            raise unittest.SkipTest("root may write any file: run by WrittenWholeTest")

    def assert_refused(self, raised, path: Path):
        self.assertEqual(str(raised.exception), f"[Errno 13] Permission denied: '{path}'")

    def test_a_file_the_user_cannot_write_is_refused_and_kept(self):
        path = self.folder / "take.bvh"
        path.write_text("old")
        path.chmod(0o444)
        with self.assertRaises(PermissionError) as raised:
            with written_whole(path):
                self.fail("the writer ran")
        self.assert_refused(raised, path)
        # Made read-only while the writer ran: refused when the file would be replaced.
        path.chmod(0o644)
        with self.assertRaises(PermissionError) as raised:
            with written_whole(path) as partial:
                partial.write_text("new")
                path.chmod(0o444)
        self.assert_refused(raised, path)
        self.assertEqual((path.read_text(), mode(path)), ("old", 0o444))
        self.assertEqual(os.listdir(self.folder), ["take.bvh"])

    def test_a_writable_file_in_a_read_only_folder_is_written_in_place(self):
        path = self.folder / "take.bvh"
        path.write_text("old")
        self.folder.chmod(0o555)
        write(path, "new")
        self.assertEqual(path.read_text(), "new")
        self.assertEqual(os.listdir(self.folder), ["take.bvh"])

    def test_a_read_only_folder_without_the_file_is_named_with_the_file(self):
        path = self.folder / "take.bvh"
        self.folder.chmod(0o555)
        with self.assertRaises(PermissionError) as raised:
            write(path, "new")
        self.assert_refused(raised, path)


if __name__ == "__main__":
    unittest.main()
