import sys
import types
import unittest
from unittest import mock

import run_blender_export
from printed_output import quietly


class AddonSearchPathTest(unittest.TestCase):
    def test_the_add_on_comes_only_from_the_given_folder(self):
        installed = ("C:\\Users\\me\\AppData\\Roaming\\Blender Foundation\\Blender\\4.2"
                     "\\scripts\\addons")
        search_path = ["/usr/share/blender/scripts/startup", installed,
                       "/home/me/.config/Blender Foundation/addons_contrib", "/other"]
        stale = {"quiltra_blender_addon": types.ModuleType("quiltra_blender_addon"),
                 "quiltra_blender_addon.core_functions": types.ModuleType("x"),
                 "quiltra_blender_addon_extra": types.ModuleType("y")}
        with mock.patch.object(sys, "path", list(search_path)), \
                mock.patch.dict(sys.modules, stale):
            _, printed = quietly(run_blender_export._use_addon_from, "/srv/quiltra/addon")
            self.assertEqual(sys.path, ["/srv/quiltra/addon", "/usr/share/blender/scripts/startup",
                                        "/other"])
            self.assertNotIn("quiltra_blender_addon", sys.modules)
            self.assertNotIn("quiltra_blender_addon.core_functions", sys.modules)
            self.assertIn("quiltra_blender_addon_extra", sys.modules)
        self.assertIn("Unloading previously loaded module quiltra_blender_addon.core_functions",
                      printed)

    def test_a_folder_already_on_the_path_keeps_its_place(self):
        with mock.patch.object(sys, "path", ["/a", "/srv/addon"]):
            quietly(run_blender_export._use_addon_from, "/srv/addon")
            self.assertEqual(sys.path, ["/a", "/srv/addon"])


if __name__ == "__main__":
    unittest.main()
