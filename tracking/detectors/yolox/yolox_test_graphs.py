"""Synthetic YOLOX-style ONNX graphs for the model rewrite tests (Debian's python3-onnx):

  yolox_test_graphs.py KIND OUT

  nms        input "images" [1, 3, 8, 8]; candidate boxes = images reshaped to [1, 48, 4] (a -1
             target), scores = their row maximum; Squeeze(axis 0) -> TopK -> Gather -> a built-in
             NonMaxSuppression; also a [1, 12, 4, 4] Reshape and one sharing its target.
  rules      Reshapes the rewrite must leave alone: [-1, 4], first entry 2, a computed shape and a
             constant data input; no suppression.
  score_only the Squeeze -> TopK pattern without a Gather of the indices, and a NonMaxSuppression.
  prenms_head a prepared 416 x 416 person model: 16 candidates, one per 104-pixel cell (corners in
             letterbox pixels), scored by the cell's mean channel-0 value / 255.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def init(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def save(nodes, inits, outputs, out):
    graph = helper.make_graph(
        nodes, "yolox",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 8, 8])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


def nms_tail(nodes, inits, boxes, scores_2d, gather=True):
    nodes += [
        helper.make_node("Squeeze", [scores_2d, "axes0"], ["sq"]),
        helper.make_node("TopK", ["sq", "k"], ["top_values", "top_idx"]),
    ]
    inits += [init("axes0", [0]), init("k", [10]), init("axes01", [0, 1]),
              init("max_out", [5]), init("iou", [0.5], np.float32), init("thr", [0.0], np.float32)]
    if gather:
        nodes.append(helper.make_node("Gather", [boxes, "top_idx"], ["cand_boxes"], axis=1))
    else:
        nodes.append(helper.make_node("Slice", [boxes, "zero", "ten", "one"], ["cand_boxes"]))
        inits += [init("zero", [0]), init("ten", [10]), init("one", [1])]
    nodes += [
        helper.make_node("Unsqueeze", ["top_values", "axes01"], ["nms_scores"]),
        helper.make_node("NonMaxSuppression", ["cand_boxes", "nms_scores", "max_out", "iou", "thr"], ["dets"]),
    ]


def nms(out):
    nodes = [
        helper.make_node("Reshape", ["images", "shape_a"], ["boxes"]),          # [1, -1, 4]: pass 2
        helper.make_node("Reshape", ["images", "shape_b"], ["grid"]),           # [1, 12, 4, 4]: pass 1
        helper.make_node("Reshape", ["images", "shape_b"], ["grid2"]),          # shares it: unchanged
        helper.make_node("ReduceMax", ["boxes"], ["scores"], axes=[2], keepdims=0),
    ]
    inits = [init("shape_a", [1, -1, 4]), init("shape_b", [1, 12, 4, 4])]
    nms_tail(nodes, inits, "boxes", "scores")
    outputs = [helper.make_tensor_value_info("dets", TensorProto.INT64, [None, 3]),
               helper.make_tensor_value_info("grid", TensorProto.FLOAT, ["batch", 12, 4, 4]),
               helper.make_tensor_value_info("grid2", TensorProto.FLOAT, [1, 12, 4, 4])]
    save(nodes, inits, outputs, out)


def rules(out):
    nodes = [
        helper.make_node("Reshape", ["images", "minus"], ["r_minus"]),
        helper.make_node("Reshape", ["r_minus", "two"], ["r_two"]),
        helper.make_node("Shape", ["images"], ["computed"]),
        helper.make_node("Reshape", ["images", "computed"], ["r_computed"]),
        helper.make_node("Reshape", ["const_data", "one_first"], ["r_const"]),
        helper.make_node("Add", ["r_computed", "images"], ["sum"]),
    ]
    inits = [init("minus", [-1, 4]), init("two", [2, 96]), init("one_first", [1, 4, 2]),
             init("const_data", np.zeros(8), np.float32)]
    outputs = [helper.make_tensor_value_info("r_two", TensorProto.FLOAT, [2, 96]),
               helper.make_tensor_value_info("r_const", TensorProto.FLOAT, [1, 4, 2]),
               helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 3, 8, 8])]
    save(nodes, inits, outputs, out)


def score_only(out):
    nodes = [
        helper.make_node("Reshape", ["images", "shape_a"], ["boxes"]),
        helper.make_node("ReduceMax", ["boxes"], ["scores"], axes=[2], keepdims=0),
    ]
    inits = [init("shape_a", [1, -1, 4])]
    nms_tail(nodes, inits, "boxes", "scores", gather=False)
    save(nodes, inits, [helper.make_tensor_value_info("dets", TensorProto.INT64, [None, 3])], out)


def prenms_model(size, batch, name):
    """The person model before suppression: input `size` x `size`, 16 candidates, one per quarter
    cell (corners in input pixels), scored by the cell's mean channel-0 value / 255; `batch` is the
    first dimension (a number or a symbolic name)."""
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
        nodes, name,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [batch, 3, size, size])],
        [helper.make_tensor_value_info("_db_bbox_prenms", TensorProto.FLOAT, [batch, 16, 4]),
         helper.make_tensor_value_info("_db_conf_prenms", TensorProto.FLOAT, [batch, 16])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def prenms_head(out):
    onnx.save(prenms_model(416, "N", "yolox_prenms"), out)


if __name__ == "__main__":
    {"nms": nms, "rules": rules, "score_only": score_only,
     "prenms_head": prenms_head}[sys.argv[1]](sys.argv[2])
