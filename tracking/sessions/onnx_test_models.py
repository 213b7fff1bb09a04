"""Small ONNX models with the input and output signatures of the tracking models, for tests and
benchmarks. Run with Debian's Python (python3-onnx, numpy):

  onnx_test_models.py simcc_peaks OUT H W K PEAKS [--fixed-batch]
      SimCC head ignoring its image: keypoint k has its x logit peak at bin PEAKS[k][0] and its y
      peak at bin PEAKS[k][1] ("x,y;x,y;..."; "-" for flat logits; missing keypoints are flat).
  onnx_test_models.py simcc_blob OUT H W K
      SimCC head locating the brightest column and row of channel 0: every keypoint sits on a
      bright blob drawn into the image, to half a pixel.
  onnx_test_models.py simcc_heavy OUT H W K
      A convolutional SimCC head of about 1.5 GFLOP per image (benchmarks).
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(nodes, inits, h, w, k, out, fixed_batch=False):
    batch = 1 if fixed_batch else "batch"
    graph = helper.make_graph(
        nodes, "simcc",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [batch, 3, h, w])],
        [helper.make_tensor_value_info("simcc_x", TensorProto.FLOAT, [batch, k, 2 * w]),
         helper.make_tensor_value_info("simcc_y", TensorProto.FLOAT, [batch, k, 2 * h])],
        [numpy_helper.from_array(np.asarray(v), name) for name, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


def batch_expand(nodes, inits, k):
    """Nodes giving "expand_x"/"expand_y" shapes (N, K, bins) from the input's batch size."""
    nodes.append(helper.make_node("Shape", ["input"], ["in_shape"]))
    nodes.append(helper.make_node("Gather", ["in_shape", "zero"], ["n"], axis=0))
    inits["zero"] = np.array([0], np.int64)


def simcc_peaks(out, h, w, k, peaks, fixed_batch):
    bx, by = 2 * w, 2 * h
    lx = np.zeros((1, k, bx), np.float32)
    ly = np.zeros((1, k, by), np.float32)
    for i, peak in enumerate(peaks):
        if peak is None:
            continue
        lx[0, i, peak[0]] = 30.0
        ly[0, i, peak[1]] = 30.0
    nodes, inits = [], {"lx": lx, "ly": ly}
    batch_expand(nodes, inits, k)
    inits["kbx"] = np.array([k, bx], np.int64)
    inits["kby"] = np.array([k, by], np.int64)
    nodes.append(helper.make_node("Concat", ["n", "kbx"], ["shape_x"], axis=0))
    nodes.append(helper.make_node("Concat", ["n", "kby"], ["shape_y"], axis=0))
    nodes.append(helper.make_node("Expand", ["lx", "shape_x"], ["simcc_x"]))
    nodes.append(helper.make_node("Expand", ["ly", "shape_y"], ["simcc_y"]))
    save(nodes, inits, h, w, k, out, fixed_batch)


def interpolation(n):
    """(n, 2n): bin b takes the profile at position b / 2, linearly interpolated."""
    m = np.zeros((n, 2 * n), np.float32)
    for x in range(n):
        m[x, 2 * x] = 1.0
        if x + 1 < n:
            m[x, 2 * x + 1] = 0.5
            m[x + 1, 2 * x + 1] = 0.5
        else:
            m[x, 2 * x + 1] = 1.0
    return m


def simcc_blob(out, h, w, k):
    gain = np.array(10.0, np.float32)
    nodes, inits = [], {"mx": interpolation(w), "my": interpolation(h), "gain": gain,
                        "starts": np.array([0], np.int64), "ends": np.array([1], np.int64),
                        "axis1": np.array([1], np.int64), "axis2": np.array([2], np.int64),
                        "axis3": np.array([3], np.int64)}
    batch_expand(nodes, inits, k)
    nodes.append(helper.make_node("Slice", ["input", "starts", "ends", "axis1"], ["c0"]))
    nodes.append(helper.make_node("ReduceSum", ["c0", "axis2"], ["col"], keepdims=1))  # N,1,1,W
    nodes.append(helper.make_node("ReduceSum", ["c0", "axis3"], ["row4"], keepdims=1))  # N,1,H,1
    inits["shape_col"] = np.array([0, 1, w], np.int64)
    inits["shape_row"] = np.array([0, 1, h], np.int64)
    nodes.append(helper.make_node("Reshape", ["col", "shape_col"], ["col3"]))
    nodes.append(helper.make_node("Reshape", ["row4", "shape_row"], ["row3"]))
    nodes.append(helper.make_node("MatMul", ["col3", "mx"], ["px"]))
    nodes.append(helper.make_node("MatMul", ["row3", "my"], ["py"]))
    nodes.append(helper.make_node("Mul", ["px", "gain"], ["gx"]))
    nodes.append(helper.make_node("Mul", ["py", "gain"], ["gy"]))
    inits["kbx"] = np.array([k, 2 * w], np.int64)
    inits["kby"] = np.array([k, 2 * h], np.int64)
    nodes.append(helper.make_node("Concat", ["n", "kbx"], ["shape_x"], axis=0))
    nodes.append(helper.make_node("Concat", ["n", "kby"], ["shape_y"], axis=0))
    nodes.append(helper.make_node("Expand", ["gx", "shape_x"], ["simcc_x"]))
    nodes.append(helper.make_node("Expand", ["gy", "shape_y"], ["simcc_y"]))
    save(nodes, inits, h, w, k, out)


def simcc_heavy(out, h, w, k):
    rng = np.random.default_rng(0)
    nodes, inits = [], {}
    layers = [(3, 32, 2), (32, 64, 2), (64, 64, 1), (64, 64, 1), (64, 64, 1), (64, 64, 1)]
    x = "input"
    for i, (cin, cout, stride) in enumerate(layers):
        inits[f"w{i}"] = (rng.standard_normal((cout, cin, 3, 3)) * 0.05).astype(np.float32)
        inits[f"b{i}"] = np.zeros(cout, np.float32)
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1], strides=[stride, stride]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        x = f"r{i}"
    fh, fw = h // 4, w // 4
    inits["wk"] = (rng.standard_normal((k, 64, 1, 1)) * 0.05).astype(np.float32)
    nodes.append(helper.make_node("Conv", [x, "wk"], ["feat"], kernel_shape=[1, 1]))
    inits["flat"] = np.array([0, k, fh * fw], np.int64)
    nodes.append(helper.make_node("Reshape", ["feat", "flat"], ["feat3"]))
    inits["hx"] = (rng.standard_normal((fh * fw, 2 * w)) * 0.01).astype(np.float32)
    inits["hy"] = (rng.standard_normal((fh * fw, 2 * h)) * 0.01).astype(np.float32)
    nodes.append(helper.make_node("MatMul", ["feat3", "hx"], ["simcc_x"]))
    nodes.append(helper.make_node("MatMul", ["feat3", "hy"], ["simcc_y"]))
    save(nodes, inits, h, w, k, out)


def parse_peaks(text, k):
    peaks = [None] * k
    for i, item in enumerate(t for t in text.split(";") if t):
        if item != "-":
            x, y = item.split(",")
            peaks[i] = (int(x), int(y))
    return peaks


def main(argv):
    kind, out, h, w, k = argv[0], argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    if kind == "simcc_peaks":
        simcc_peaks(out, h, w, k, parse_peaks(argv[5], k), "--fixed-batch" in argv)
    elif kind == "simcc_blob":
        simcc_blob(out, h, w, k)
    elif kind == "simcc_heavy":
        simcc_heavy(out, h, w, k)
    else:
        raise SystemExit(f"unknown model kind {kind}")


if __name__ == "__main__":
    main(sys.argv[1:])
