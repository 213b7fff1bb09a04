"""Builds the mascot asset, a stylised skeleton figure, in a headless Blender:

    blender --background --factory-startup --python build_tamsel_mesh_asset.py -- [<out.blend>]

The default output is quiltra_blender_addon/assets/tamsel_full_mesh_20k_faces.blend. Blender 3.4
writes a file that Blender 3.0 and later read. Everything is generated here; the same run always
gives the same mesh.

The figure is the rig's own T-pose rest geometry for the median lengths of the table below
(metres, z up, facing -y, its left side +x). Every rig bone gets a part weighted 1.0 to the
group named after it. Each of the fitted bones' parts has two
one-vertex anchors, "<bone>_origin" at the bone's head and "<bone>_end" at its tail (the centres
of the part's end caps); the pelvis also has "pelvis_left" and "pelvis_right" on the hip joints.
Parts of bones the fit does not handle (pelvis halves, shoulders, hands, thumb carpals) are also
members, at weight 0.0, of a fitted group, so they move with that part but deform with their own
bone.

Geometry and the figure need no bpy: `build_figure()` returns the vertices, faces and groups.
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np

ADDON_FOLDER = Path(__file__).resolve().parents[1]
if str(ADDON_FOLDER) not in sys.path:
    sys.path.insert(0, str(ADDON_FOLDER))

from quiltra_blender_addon.core_functions.rig.rest_geometry import rest_geometry  # noqa: E402
from quiltra_blender_addon.data_models.armatures.armature_definitions import (  # noqa: E402
    armature_quiltra)
from quiltra_blender_addon.data_models.armatures.pose_definitions import (  # noqa: E402
    quiltra_tpose)

MESH_NAME = "tamsel_mesh"
DEFAULT_OUTPUT = (ADDON_FOLDER / "quiltra_blender_addon" / "assets"
                  / "tamsel_full_mesh_20k_faces.blend")

AROUND = 16  # vertices around each bone part
RINGS = 15   # rings along each bone part

# Median length (m) and part radius (m) of each bone; ".S" rows stand for ".R" and ".L". The
# pelvis and face take the rig's default lengths.
_FIGURE = [
    ("pelvis", None, 0.018), ("pelvis.S", 0.1, 0.022), ("spine", 0.25, 0.02),
    ("spine.001", 0.25, 0.02), ("neck", 0.2, 0.016), ("face", None, 0.012),
    ("shoulder.S", 0.18, 0.012), ("upper_arm.S", 0.28, 0.022), ("forearm.S", 0.26, 0.018),
    ("hand.S", 0.04, 0.016), ("thumb.carpal.S", 0.035, 0.008), ("thumb.01.S", 0.04, 0.008),
    ("thumb.02.S", 0.032, 0.007), ("thumb.03.S", 0.028, 0.006),
    ("thigh.S", 0.45, 0.03), ("shin.S", 0.42, 0.025), ("foot.S", 0.16, 0.02),
    ("heel.02.S", 0.06, 0.018),
]
for _finger, _palm, _lengths in (("index", "01", (0.085, 0.045, 0.026, 0.02)),
                                 ("middle", "02", (0.085, 0.05, 0.03, 0.021)),
                                 ("ring", "03", (0.08, 0.046, 0.028, 0.02)),
                                 ("pinky", "04", (0.075, 0.036, 0.021, 0.018))):
    _FIGURE.append((f"palm.{_palm}.S", _lengths[0], 0.006))
    _FIGURE += [(f"f_{_finger}.{_joint}.S", _length, 0.0055)
                for _joint, _length in zip(("01", "02", "03"), _lengths[1:])]

# Parts of bones the fit does not handle move with this fitted group (membership weight 0.0).
_FITTED_WITH = {"pelvis.S": "pelvis", "shoulder.S": "spine.001", "hand.S": "palm.02.S",
                "thumb.carpal.S": "palm.02.S"}
# Bones without a row in the mascot's vertex-group table: no anchors.
_UNFITTED = {"pelvis.R", "pelvis.L", "shoulder.R", "shoulder.L", "hand.R", "hand.L",
             "thumb.carpal.R", "thumb.carpal.L"}


@dataclass
class Bone:
    name: str
    head: np.ndarray
    tail: np.ndarray
    radius: float


def _sided(stem: str):
    return [stem[:-1] + side for side in "RL"] if stem.endswith(".S") else [stem]


def figure_bones() -> Dict[str, Bone]:
    """The 63 bones of the figure: the rig's T-pose rest geometry for the lengths above."""
    medians = {name: {"median": length} for stem, length, _ in _FIGURE if length is not None
               for name in _sided(stem)}
    radii = {name: radius for stem, _, radius in _FIGURE for name in _sided(stem)}
    geometry = rest_geometry(medians, armature_quiltra, quiltra_tpose)
    return {name: Bone(name, bone.head, bone.tail, radii[name])
            for name, bone in geometry.items()}


@dataclass
class FigureMesh:
    vertices: List[np.ndarray] = field(default_factory=list)
    faces: List[np.ndarray] = field(default_factory=list)  # quads and triangles
    # group name -> (vertex indices, weight) entries
    groups: Dict[str, List[Tuple[np.ndarray, float]]] = field(default_factory=dict)
    count: int = 0

    def add(self, vertices: np.ndarray, faces: np.ndarray) -> np.ndarray:
        """Appends a part; returns its vertex indices."""
        indices = np.arange(self.count, self.count + len(vertices))
        self.vertices.append(np.asarray(vertices, dtype=np.float64))
        self.faces.extend(np.asarray(face, dtype=np.int64) + self.count for face in faces)
        self.count += len(vertices)
        return indices

    def assign(self, group: str, indices, weight: float = 1.0) -> None:
        self.groups.setdefault(group, []).append((np.atleast_1d(indices), weight))


def _frame(axis: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Two unit vectors across `axis`; the first as near world x as the axis allows."""
    reference = np.array([1.0, 0.0, 0.0]) if abs(axis[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    u = reference - np.dot(reference, axis) * axis
    u /= np.linalg.norm(u)
    return u, np.cross(axis, u)


def _grid_faces(rings: int, around: int) -> np.ndarray:
    """Quads between consecutive rings of `around` vertices, counter-clockwise seen from outside."""
    ring = np.arange(rings - 1)[:, None] * around
    step = np.arange(around)[None, :]
    a = ring + step
    b = ring + (step + 1) % around
    return np.stack([a, b, b + around, a + around], axis=-1).reshape(-1, 4)


def bone_part(head: np.ndarray, tail: np.ndarray, radius: float, bumps: int = 0,
              flatten: float = 1.0) -> Tuple[np.ndarray, List[np.ndarray]]:
    """A lathed bone from head to tail: thick ends, a slim shaft (or `bumps` vertebra-like
    swellings), domed caps whose centres are the first (head) and last (tail) vertices."""
    axis = tail - head
    length = float(np.linalg.norm(axis))
    axis = axis / length
    u, v = _frame(axis)
    t = 0.04 + 0.92 * np.linspace(0.0, 1.0, RINGS)
    if bumps:
        profile = 0.75 + 0.25 * np.cos(2.0 * math.pi * bumps * t) ** 2
    else:
        profile = 0.55 + 0.45 * (2.0 * t - 1.0) ** 4
    angle = 2.0 * math.pi * np.arange(AROUND) / AROUND
    across = (np.cos(angle)[:, None] * u * flatten + np.sin(angle)[:, None] * v)
    rings = (head + (t * length)[:, None, None] * axis
             + (radius * profile)[:, None, None] * across[None, :, :]).reshape(-1, 3)
    vertices = np.vstack([head, rings, tail])
    last = 1 + RINGS * AROUND
    step = np.arange(AROUND)
    faces = [quad + 1 for quad in _grid_faces(RINGS, AROUND)]
    faces += [np.array([0, 1 + (i + 1) % AROUND, 1 + i]) for i in step]
    tail_ring = 1 + (RINGS - 1) * AROUND
    faces += [np.array([last, tail_ring + i, tail_ring + (i + 1) % AROUND]) for i in step]
    return vertices, faces


def ellipsoid_part(centre, radii, segments: int, rings: int) -> Tuple[np.ndarray, List]:
    """A UV ellipsoid: poles first and last."""
    polar = math.pi * np.arange(1, rings) / rings
    angle = 2.0 * math.pi * np.arange(segments) / segments
    unit = np.stack([np.sin(polar)[:, None] * np.cos(angle)[None, :],
                     np.sin(polar)[:, None] * np.sin(angle)[None, :],
                     np.cos(polar)[:, None] * np.ones(segments)[None, :]], axis=-1)
    body = (np.asarray(centre) + unit.reshape(-1, 3) * np.asarray(radii))
    vertices = np.vstack([np.asarray(centre) + [0, 0, radii[2]], body,
                          np.asarray(centre) - [0, 0, radii[2]]])
    last = len(vertices) - 1
    step = np.arange(segments)
    faces = [quad[::-1] + 1 for quad in _grid_faces(rings - 1, segments)]
    faces += [np.array([0, 1 + i, 1 + (i + 1) % segments]) for i in step]
    bottom = 1 + (rings - 2) * segments
    faces += [np.array([last, bottom + (i + 1) % segments, bottom + i]) for i in step]
    return vertices, faces


def rib_part(centre, radius_x: float, radius_y: float, thickness: float,
             segments: int = 40, sides: int = 8) -> Tuple[np.ndarray, List]:
    """A flat elliptical ring (a rib) around the vertical axis through `centre`."""
    angle = 2.0 * math.pi * np.arange(segments) / segments
    tube = 2.0 * math.pi * np.arange(sides) / sides
    outward = np.stack([np.cos(angle) * radius_y / radius_x, np.sin(angle),
                        np.zeros(segments)], axis=-1)
    outward /= np.linalg.norm(outward, axis=1, keepdims=True)
    path = np.stack([radius_x * np.cos(angle), radius_y * np.sin(angle), np.zeros(segments)],
                    axis=-1)
    vertices = (np.asarray(centre) + path[:, None, :]
                + thickness * (np.cos(tube)[None, :, None] * outward[:, None, :]
                               + np.sin(tube)[None, :, None] * np.array([0.0, 0.0, 1.0])))
    faces = list(_grid_faces(segments + 1, sides)[:segments * sides] % (segments * sides))
    return vertices.reshape(-1, 3), faces


def build_figure() -> FigureMesh:
    bones = figure_bones()
    mesh = FigureMesh()
    for name, bone in bones.items():
        if name == "face":
            continue
        bumps = 5 if name in ("spine", "spine.001") else 4 if name == "neck" else 0
        flatten = 1.6 if name.startswith(("foot", "hand", "palm")) else 1.0
        vertices, faces = bone_part(bone.head, bone.tail, bone.radius, bumps, flatten)
        indices = mesh.add(vertices, faces)
        mesh.assign(name, indices)
        stem = name[:-1] + "S" if name.endswith((".R", ".L")) else name
        if stem in _FITTED_WITH:
            fitted = _FITTED_WITH[stem]
            mesh.assign(fitted[:-1] + name[-1] if fitted.endswith(".S") else fitted, indices, 0.0)
        if name not in _UNFITTED:
            mesh.assign(f"{name}_origin", indices[0])
            mesh.assign(f"{name}_end", indices[-1])
        if name in ("pelvis.R", "pelvis.L"):
            mesh.assign("pelvis_right" if name == "pelvis.R" else "pelvis_left", indices[-1])

    # Face: a nose from the head centre, a skull around it and a jaw below, all one group.
    face = bones["face"]
    vertices, faces = bone_part(face.head, face.tail, face.radius)
    nose = mesh.add(vertices, faces)
    mesh.assign("face", nose)
    mesh.assign("face_origin", nose[0])
    mesh.assign("face_end", nose[-1])
    skull = mesh.add(*ellipsoid_part(face.head + [0.0, 0.005, 0.045], (0.075, 0.095, 0.085),
                                     48, 24))
    jaw = mesh.add(*ellipsoid_part(face.head + [0.0, -0.045, -0.035], (0.055, 0.05, 0.035),
                                   24, 12))
    mesh.assign("face", np.concatenate([skull, jaw]))

    # Ribs on the upper spine part, narrowing towards the neck.
    trunk = bones["spine.001"]
    for level in range(8):
        share = 0.12 + 0.1 * level
        width = 0.14 - 0.006 * level ** 1.4
        ribs = mesh.add(*rib_part(trunk.head + (trunk.tail - trunk.head) * share + [0, 0.02, 0],
                                  width, 0.1 * width / 0.14 + 0.01, 0.007))
        mesh.assign("spine.001", ribs)
    return mesh




def write_asset(output_path: Path) -> None:
    import bpy

    figure = build_figure()
    vertices = np.vstack(figure.vertices)
    faces = figure.faces
    bpy.ops.wm.read_factory_settings(use_empty=True)
    mesh = bpy.data.meshes.new(MESH_NAME)
    mesh.vertices.add(len(vertices))
    mesh.vertices.foreach_set("co", vertices.ravel())
    sizes = np.array([len(face) for face in faces], dtype=np.int32)
    mesh.loops.add(int(sizes.sum()))
    mesh.loops.foreach_set("vertex_index", np.concatenate(faces).astype(np.int32))
    mesh.polygons.add(len(faces))
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int32)
    mesh.polygons.foreach_set("loop_start", starts)
    mesh.polygons.foreach_set("loop_total", sizes)
    mesh.polygons.foreach_set("use_smooth", np.ones(len(faces), dtype=bool))
    mesh.update(calc_edges=True)
    if mesh.validate():
        raise RuntimeError("The generated mascot mesh is not valid")
    obj = bpy.data.objects.new(MESH_NAME, mesh)
    bpy.context.scene.collection.objects.link(obj)
    for name, entries in figure.groups.items():
        group = obj.vertex_groups.new(name=name)
        for indices, weight in entries:
            group.add([int(index) for index in indices], weight, "REPLACE")
    output_path.parent.mkdir(parents=True, exist_ok=True)
    bpy.ops.wm.save_as_mainfile(filepath=str(output_path), compress=True, copy=True)
    print(f"Wrote {output_path}: {len(vertices)} vertices, {len(faces)} faces, "
          f"{len(obj.vertex_groups)} vertex groups")


def main(argv: List[str]) -> None:
    arguments = argv[argv.index("--") + 1:] if "--" in argv else []
    write_asset(Path(arguments[0]) if arguments else DEFAULT_OUTPUT)


if __name__ == "__main__":
    main(sys.argv)
