"""Writes what a mascot asset holds as JSON: blender <asset.blend> --python this -- <out.json>."""

import hashlib
import json
import sys
from pathlib import Path

import bpy
import numpy as np

report_path = sys.argv[sys.argv.index("--") + 1]
mascot = bpy.data.objects.get("tamsel_mesh")
report = {"file_version": list(bpy.data.version), "objects": [o.name for o in bpy.data.objects]}
if mascot is not None:
    mesh = mascot.data
    positions = np.empty(3 * len(mesh.vertices), dtype=np.float32)
    mesh.vertices.foreach_get("co", positions)
    counts = [0] * len(mascot.vertex_groups)
    for vertex in mesh.vertices:
        for element in vertex.groups:
            counts[element.group] += 1
    report.update({
        "type": mascot.type, "parent": mascot.parent.name if mascot.parent else None,
        "matrix_world": [list(row) for row in mascot.matrix_world],
        "faces": len(mesh.polygons), "vertices": len(mesh.vertices),
        "positions_digest": hashlib.sha256(positions.tobytes()).hexdigest(),
        "groups": [group.name for group in mascot.vertex_groups],
        "group_sizes": dict(zip([group.name for group in mascot.vertex_groups], counts))})
Path(report_path).write_text(json.dumps(report))
