import contextlib
import io
import unittest

import numpy as np

from quiltra_blender_addon.core_functions.empties.fill_nan import fill_nan_1d
from quiltra_blender_addon.core_functions.main_controller.stage_times import (
    STAGE_NOT_YET_AVAILABLE, StageTimes)
from quiltra_blender_addon.core_functions.setup_scene.framerate import fps_and_base

nan = float("nan")


class FillNanTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("no gap", [1.0, 2.0], None, [1.0, 2.0]),
            ("inner, leading and trailing gaps", [nan, nan, 2.0, nan, 5.0, nan], None,
             [2.0, 2.0, 2.0, 2.0, 5.0, 5.0]),
            ("missing throughout, no fallback", [nan, nan, nan], None, [0.0, 0.0, 0.0]),
            ("missing throughout, fallback with gaps", [nan, nan, nan], [nan, 4.0, nan],
             [4.0, 4.0, 4.0]),
            ("fallback missing too", [nan, nan], [nan, nan], [0.0, 0.0]),
            ("fallback unused when any value exists", [nan, 1.0], [7.0, 7.0], [1.0, 1.0]),
        ]
        for label, series, fallback, expected in cases:
            with self.subTest(label):
                filled = fill_nan_1d(np.array(series),
                                     None if fallback is None else np.array(fallback))
                np.testing.assert_array_equal(filled, expected)


class FramerateTest(unittest.TestCase):
    def test_fps_and_base(self):
        cases = [(29.97, 30, "1.001001"), (0.4, 1, "2.500000"), (30.0, 30, "1.000000"),
                 (2.5, 2, "0.800000"), (59.94, 60, "1.001001")]
        for rate, fps, base in cases:
            with self.subTest(rate=rate):
                got_fps, got_base = fps_and_base(rate)
                self.assertEqual(got_fps, fps)
                self.assertEqual(f"{got_base:.6f}", base)
                self.assertAlmostEqual(got_fps / got_base, rate, places=12)


class StageTimesTest(unittest.TestCase):
    def test_summary_lists_every_stage_in_order(self):
        times = StageTimes(["load", "rig", "skip", "save"])
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            self.assertEqual(times.run("load", lambda: 5), 5)
            times.run("rig", lambda: STAGE_NOT_YET_AVAILABLE)
            times.run("skip", lambda: None)
        self.assertEqual(output.getvalue(), "Stage `rig` is not yet available - skipping.\n")
        with self.assertRaises(RuntimeError):
            times.run("save", self._fail)
        lines = times.summary_lines()
        self.assertEqual(lines[0], "\nSummary of stage times:")
        self.assertRegex(lines[1], r"^load: \d+\.\d{3} seconds$")
        self.assertEqual(lines[2], "rig: not yet available")
        self.assertRegex(lines[3], r"^skip: 0\.000 seconds$")
        self.assertRegex(lines[4], r"^save: \d+\.\d{3} seconds$")  # a failed stage is timed too
        self.assertRegex(lines[5], r"^Total time: \d+\.\d{3} seconds$")
        self.assertEqual(len(lines), 6)

    @staticmethod
    def _fail():
        raise RuntimeError("boom")


if __name__ == "__main__":
    unittest.main()
