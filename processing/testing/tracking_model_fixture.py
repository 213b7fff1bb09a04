"""Writes stand-ins for the downloadable tracking models into a web folder, each at the path of
the real model's download address (Debian's python3-onnx and numpy):

  tracking_model_fixture.py WWW JOB [JOB ...]

  yolox:PATH:SIZE      a ZIP archive holding a YOLOX-like person model with the real input
                       ("images", 1 x 3 x SIZE x SIZE raw BGR values) and the candidate outputs
                       before suppression ("_db_bbox_prenms", "_db_conf_prenms"): one candidate
                       box per quarter of the input's width and height, scored by the mean blue
                       value of its cell / 255.
  rtmpose:PATH:H:W     a ZIP archive holding a whole-body SimCC model (133 points) of input H x W
                       whose points all sit on the brightest column and row of its first channel
                       (onnx_test_models.py simcc_blob).
  file:PATH            a placeholder file (a bundle that is fetched but never loaded).
"""
import io
import os
import sys
import tempfile
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tracking", "core", "sessions"))
import onnx_test_models  # noqa: E402


def init(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def yolox_model(size):
    cell = size // 4
    cells = np.array([[c * cell, r * cell, c * cell + cell - 1, r * cell + cell - 1]
                      for r in range(4) for c in range(4)], np.float32)[None]
    nodes = [
        helper.make_node("AveragePool", ["images"], ["pooled"], kernel_shape=[cell, cell],
                         strides=[cell, cell]),
        helper.make_node("Slice", ["pooled", "c_start", "c_end", "c_axis"], ["c0"]),
        helper.make_node("Reshape", ["c0", "flat"], ["flat_c0"]),
        helper.make_node("Mul", ["flat_c0", "inv255"], ["_db_conf_prenms"]),
        helper.make_node("Shape", ["images"], ["in_shape"]),
        helper.make_node("Gather", ["in_shape", "c_start"], ["n"], axis=0),
        helper.make_node("Concat", ["n", "box_tail"], ["box_shape"], axis=0),
        helper.make_node("Expand", ["cells", "box_shape"], ["_db_bbox_prenms"]),
    ]
    inits = [init("c_start", [0]), init("c_end", [1]), init("c_axis", [1]), init("flat", [0, 16]),
             init("inv255", [1.0 / 255.0], np.float32), init("box_tail", [16, 4]),
             numpy_helper.from_array(cells, "cells")]
    graph = helper.make_graph(
        nodes, "yolox_person",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("_db_bbox_prenms", TensorProto.FLOAT, [1, 16, 4]),
         helper.make_tensor_value_info("_db_conf_prenms", TensorProto.FLOAT, [1, 16])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def rtmpose_model(h, w):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "end2end.onnx")
        onnx_test_models.simcc_blob(path, h, w, 133)
        with open(path, "rb") as f:
            return f.read()


def write_zip(target, member, data):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("model/detail.json", "{}")
        archive.writestr(member, data)
    with open(target, "wb") as f:
        f.write(buffer.getvalue())


def main(www, jobs):
    for job in jobs:
        kind, path, *params = job.split(":")
        target = os.path.join(www, path.lstrip("/"))
        if kind == "yolox":
            write_zip(target, "model/end2end.onnx", yolox_model(int(params[0])))
        elif kind == "rtmpose":
            write_zip(target, "model/end2end.onnx", rtmpose_model(int(params[0]), int(params[1])))
        elif kind == "file":
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(b"placeholder bundle")
        else:
            raise SystemExit(f"unknown job kind {kind!r}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
