"""Benchmark: the mascot fit against a bare bulk read and write of its vertex positions.

    blender --background --factory-startup --python bench/blender_mascot_fit.py

Appends the 20k-face mascot from the add-on's asset and fits and binds it to an armature of the
asset's own figure grown by 10 % (the right forearm hanging, the left hand missing). Times, in
the same run, the whole fit (bone information, the three passes, writing back and binding) and a
bare foreach_get and foreach_set of all vertex positions. Prints both and their ratio.
"""

import contextlib
import io
import sys
from pathlib import Path

import bpy
import numpy as np

ADDON_FOLDER = Path(__file__).resolve().parents[1] / "blender_addon"
sys.path[:0] = [str(ADDON_FOLDER), str(ADDON_FOLDER / "tests"),
                str(ADDON_FOLDER.parent / "bench")]

from blender_bench_support import best_of  # noqa: E402
from in_blender.test_meshes import grown_figure_bones, make_armature  # noqa: E402
from quiltra_blender_addon.core_functions.meshes.tamsel.attach_tamsel_mesh import (  # noqa: E402
    align_and_parent_vertex_groups_to_armature, attach_tamsel_mesh_to_rig)
from quiltra_blender_addon.data_models.mascot.mascot_tables import (  # noqa: E402
    get_tamsel_vertex_groups)

REPEATS = 5


def main():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    rig = make_armature("bench_rig", grown_figure_bones())
    with contextlib.redirect_stdout(io.StringIO()):
        mascot = attach_tamsel_mesh_to_rig(rig)
    mesh = mascot.data
    positions = np.empty(3 * len(mesh.vertices), dtype=np.float64)

    def bare():
        mesh.vertices.foreach_get("co", positions)
        mesh.vertices.foreach_set("co", positions)
        mesh.update()

    def fit():
        align_and_parent_vertex_groups_to_armature(rig, mascot, get_tamsel_vertex_groups())

    bare_seconds = best_of(bare, REPEATS)
    fit_seconds = best_of(fit, REPEATS)
    print(f"bare foreach_get + foreach_set ({len(mesh.vertices)} vertices, "
          f"{len(mesh.polygons)} faces): {bare_seconds * 1000:.1f} ms")
    print(f"mascot fit and binding: {fit_seconds * 1000:.1f} ms")
    print(f"ratio fit / bare read and write: {fit_seconds / bare_seconds:.2f}")


main()
