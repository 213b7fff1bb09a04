"""Runs unittest modules inside Blender: blender ... --python run_unittests.py -- <modules...>.

Exits Blender with code 1 when a test fails.
"""

import sys
import unittest
from pathlib import Path

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS_FOLDER.parent), str(_TESTS_FOLDER)]

module_names = sys.argv[sys.argv.index("--") + 1:]
suite = unittest.defaultTestLoader.loadTestsFromNames(module_names)
result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
sys.stdout.flush()
if not result.wasSuccessful() or result.testsRun == 0:
    sys.exit(1)
