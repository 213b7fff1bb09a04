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

_tracking = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tracking")
sys.path.insert(0, os.path.join(_tracking, "sessions"))
sys.path.insert(0, os.path.join(_tracking, "detectors", "yolox"))
import onnx_test_models  # noqa: E402
import yolox_test_graphs  # noqa: E402


def yolox_model(size):
    return yolox_test_graphs.prenms_model(size, 1, "yolox_person").SerializeToString()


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
