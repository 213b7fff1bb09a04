"""The optional-dependency installer: names, install arguments, the children it starts, and a real
install with Debian's pip into a virtual environment."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
import venv
import zipfile
from pathlib import Path
from unittest import mock

from quiltra_blender_addon.utilities import install_dependencies as installer

ADDON_FOLDER = Path(__file__).resolve().parents[1]


def _printed(function, *arguments):
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        function(*arguments)
    return output.getvalue()


class NamesAndArgumentsTest(unittest.TestCase):
    def test_package_names(self):
        cases = [
            ("numpy", "numpy"),
            ({"name": "tool", "git": "https://example.org/a/other.git"}, "tool"),
            ({"git": "https://example.org/group/repo.git/"}, "repo"),
            ({"git": "https://example.org/group/my.gitlab.repo.git"}, "mylab.repo"),
            ({"path": "/src/packages/local_package"}, "local_package"),
            ({"path": "/src/pkg", "branch": "dev"}, "pkg"),
        ]
        for dep, name in cases:
            with self.subTest(dep=dep):
                self.assertEqual(installer._resolve_package_name(dep), name)

    def test_install_arguments(self):
        cases = [
            ({"git": "https://example.org/group/repo.git/"},
             "git+https://example.org/group/repo.git/@main"),
            ({"git": "https://example.org/r.git", "branch": "dev"},
             "git+https://example.org/r.git@dev"),
            ({"path": "/src/pkg", "branch": "dev"}, "git+file:///src/pkg@dev"),
            ({"path": "/src/pkg"}, "/src/pkg"),
        ]
        for dep, argument in cases:
            with self.subTest(dep=dep):
                self.assertEqual(installer._build_install_argument(dep), argument)
        with self.assertRaisesRegex(ValueError, r"^Dependency dict must contain 'git' or 'path' "
                                                r"key: \{'name': 'x'\}$"):
            installer._build_install_argument({"name": "x"})

    def test_installed_packages_are_found_by_their_import_name(self):
        self.assertTrue(installer._is_installed("json"))
        self.assertFalse(installer._is_installed("quiltra_no_such_package"))
        with mock.patch.dict(installer._INSTALL_NAME_TO_IMPORT_NAME, {"json-tools": "json"}):
            self.assertTrue(installer._is_installed({"name": "json-tools", "path": "/x"}))
        self.assertEqual(installer._INSTALL_NAME_TO_IMPORT_NAME,
                         {"opencv-contrib-python": "cv2", "pyyaml": "yaml"})

    def test_the_interpreter_is_the_one_under_sys_prefix(self):
        python = Path(installer.addon_python_executable())
        self.assertEqual(python.parent.parent, Path(sys.prefix))
        self.assertTrue(python.name.startswith("python"))


class ChildProcessesTest(unittest.TestCase):
    """With the default empty list the check starts one child, two when the listing fails."""

    def _check(self, listing_code, dependencies=None):
        calls = []

        def run(command, **_):
            calls.append(command)
            return subprocess.CompletedProcess(command, listing_code if "list" in command else 0)

        with mock.patch.object(installer.subprocess, "run", side_effect=run):
            output = _printed(installer.check_and_install_dependencies, dependencies)
        return calls, output

    def test_the_empty_default_list(self):
        self.assertEqual(installer.OPTIONAL_DEPENDENCIES, [])
        for listing_code, children in ((0, 1), (1, 2)):
            with self.subTest(listing_code=listing_code):
                calls, output = self._check(listing_code)
                self.assertEqual(len(calls), children)
                self.assertEqual(calls[0][1:], ["-m", "pip", "list"])
                self.assertEqual(output, "Checking if required packages are installed...\n"
                                         "All required packages already installed! Done!\n")
        self.assertEqual(calls[1][1:], ["-m", "ensurepip", "--user"])

    def test_the_installer_never_upgrades_itself(self):
        calls, output = self._check(0, ["quiltra_no_such_package"])
        self.assertEqual([call[1:] for call in calls],
                         [["-m", "pip", "list"], ["-m", "ensurepip", "--user"],
                          ["-m", "pip", "install", "quiltra_no_such_package"]])
        self.assertIn("Installing quiltra_no_such_package...\n"
                      "quiltra_no_such_package installed successfully!\n"
                      "All required packages installed! Done!\n", output)

    def test_a_bad_map_ends_in_the_notice(self):
        calls, output = self._check(0, [{"name": "x", "branch": "dev"}])
        self.assertIn("x not installed, will install...\nError installing packages: Dependency "
                      "dict must contain 'git' or 'path' key: {'name': 'x', 'branch': 'dev'}\n"
                      "\n[QUILTRA-BLENDER-ADDON-INIT] - Optional dependencies [{'name': 'x', "
                      "'branch': 'dev'}] not installed, some functionality may not work! \n",
                      output)


def _write_wheel(folder: Path, name: str) -> Path:
    """A pure-Python wheel of one module whose `VALUE` is 42."""
    wheel = folder / f"{name}-1.0-py3-none-any.whl"
    info = f"{name}-1.0.dist-info"
    files = {f"{name}/__init__.py": "VALUE = 42\n",
             f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                              "Tag: py3-none-any\n"}
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, text in files.items():
            archive.writestr(path, text)
        archive.writestr(f"{info}/RECORD", "".join(f"{path},,\n" for path in files)
                         + f"{info}/RECORD,,\n")
    return wheel


class VirtualEnvironmentInstallTest(unittest.TestCase):
    """Debian's pip, offline, in a virtual environment whose interpreter runs the check."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        venv.EnvBuilder(with_pip=True).create(folder / "env")
        cls.python = folder / "env" / "bin" / "python3"
        cls.wheel = _write_wheel(folder, "quiltra_probe_package")
        cls.environment = dict(os.environ, PYTHONPATH=str(ADDON_FOLDER), PIP_NO_INDEX="1",
                               PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def _check(self, dependencies):
        script = ("from quiltra_blender_addon.utilities.install_dependencies import "
                  f"check_and_install_dependencies as check; check({dependencies!r})")
        return subprocess.run([str(self.python), "-c", script], env=self.environment,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=120).stdout

    def test_a_local_package_installs_and_is_then_found(self):
        dep = {"name": "quiltra_probe_package", "path": str(self.wheel)}
        output = self._check([dep])
        self.assertIn("quiltra_probe_package not installed, will install...\n", output)
        self.assertIn(f"Installing quiltra_probe_package from source ({self.wheel})...\n", output)
        self.assertIn("quiltra_probe_package installed successfully!\n", output)
        self.assertTrue(output.endswith("All required packages installed! Done!\n"), output)
        value = subprocess.run([str(self.python), "-c",
                                "import quiltra_probe_package as p; print(p.VALUE)"],
                               stdout=subprocess.PIPE, text=True, env=self.environment)
        self.assertEqual(value.stdout, "42\n")
        output = self._check([dep])
        self.assertTrue(output.endswith("quiltra_probe_package already installed!\n"
                                        "All required packages already installed! Done!\n"),
                        output)

    def test_a_refused_install_is_printed_as_a_failure(self):
        missing = str(Path(self.tmp.name) / "quiltra_missing-1.0-py3-none-any.whl")
        output = self._check([{"name": "quiltra_missing", "path": missing}])
        self.assertRegex(output, r"Failed to install quiltra_missing: the package installer "
                                 r"exited with code [1-9]\d*\n")
        self.assertNotIn("quiltra_missing installed successfully!", output)
        self.assertNotIn("All required packages installed! Done!", output)
        self.assertIn("[QUILTRA-BLENDER-ADDON-INIT] - Optional dependencies", output)


if __name__ == "__main__":
    unittest.main()
