"""A fixture take loaded by the add-on's headless entry without the model export, as the saved
scene. The add-on is imported when called, so that a test module that enables the add-on from a
user scripts folder loads the take with that copy."""

import tempfile
import unittest
from pathlib import Path

from fixtures.synthetic_recording import write_synthetic_recording
from printed_output import quietly


def load_take(folder: Path, gaps: bool = True) -> Path:
    """The saved scene of a 40-frame take named take_01 written into folder."""
    from quiltra_blender_addon import wexo_run_as_main_function
    from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
        load_parameters_config_from_dict)
    recording = write_synthetic_recording(folder, name="take_01", frames=40, gaps=gaps)
    blend_path = folder / "take_01.blend"
    config = quietly(load_parameters_config_from_dict, {"export_3d_model": {"formats": []}})[0]
    quietly(wexo_run_as_main_function, str(recording.path), str(blend_path), config)
    return blend_path


class LoadedTakeTestCase(unittest.TestCase):
    """Tests on one take loaded for the class: each opens its saved scene afresh and writes into an
    output folder of its own (`self.out`)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.blend_path = load_take(Path(cls.tmp.name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        import bpy
        bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
        self.out = Path(tempfile.mkdtemp(dir=self.tmp.name))
