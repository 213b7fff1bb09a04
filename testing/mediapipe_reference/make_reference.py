#!/usr/bin/python3
"""Runs MediaPipe's own WASM runtime (the npm solutions that scripts/install-deps unpacks into
third_party/mediapipe/npm/) in headless Chromium on the example photos and video frames, and writes
the landmarks they find as a JSON fixture.

Usage:
  make_reference.py [--out FILE] [--draw FOLDER]
      the fixture (default tracking/detectors/mediapipe/testdata/mediapipe_reference_landmarks.json);
      --draw also writes each image with its landmarks drawn, per model
  make_reference.py --time N [--images FOLDER]
      milliseconds per frame of each model, each image sent N times to one solution object
      (the images of FOLDER, default the benchmark's frame: messi5.jpg on a 1920x1080 canvas;
      bench/mediapipe_landmarkers measures the same frame on ONNX Runtime)

Needs chromium and ffmpeg (Debian) and opencv-doc's example data. Not a test: CI runs no browser.
MAKE_REFERENCE_TIMEOUT_S bounds each browser run (default 600 s; three attempts);
MAKE_REFERENCE_VERBOSE=1 shows the browser's own log; MAKE_REFERENCE_CACHE=FOLDER keeps each
browser run's answer there and reuses it.
"""

import argparse
import base64
import concurrent.futures
import functools
import hashlib
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
NPM = ROOT / "third_party/mediapipe/npm"
EXAMPLES = Path("/usr/share/doc/opencv-doc/examples/data")
DEFAULT_OUT = ROOT / "tracking/detectors/mediapipe/testdata/mediapipe_reference_landmarks.json"
PHOTOS = ["messi5.jpg", "basketball1.png", "basketball2.png"]
# Frames of vtest.avi in which a walker near the camera is large enough for the pose detector.
VIDEO_FRAMES = [600, 620, 640]
# Crops that make a face or a walker large enough for the detectors: (name, source, ffmpeg filter).
CROPS = [
    ("basketball1_crop.png", "basketball1.png", "crop=192:192:0:20"),
    ("vtest_0620_crop.png", "vtest_0620.png", "crop=192:192:310:384"),
]
# (fixture key, solution, modelComplexity)
MODELS = [
    ("pose_lite", "pose", 0),
    ("pose_full", "pose", 1),
    ("pose_heavy", "pose", 2),
    ("hand", "hands", 1),
    ("face", "face_mesh", 1),
]
DIGITS = 6
TIMEOUT_S = int(os.environ.get("MAKE_REFERENCE_TIMEOUT_S", "600"))
ATTEMPTS = 3
# A folder that keeps each browser run's answer, so that a run cut short resumes where it stopped.
CACHE = Path(os.environ["MAKE_REFERENCE_CACHE"]) if os.environ.get("MAKE_REFERENCE_CACHE") else None


class Run:
    """What one page load posts back."""

    def __init__(self, images_dir, draw_dir, tag):
        self.images_dir, self.draw_dir, self.tag = images_dir, draw_dir, tag
        self.done = threading.Event()
        self.result = None
        self.error = None


def make_handler(run):
    class Handler(http.server.SimpleHTTPRequestHandler):
        # WebAssembly compiles while it streams only when served with its own type.
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".wasm": "application/wasm"}

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(Path(__file__).parent), **kwargs)

        def log_message(self, *args):
            pass

        def translate_path(self, path):
            path = path.split("?", 1)[0]
            if path.startswith("/npm/"):
                return str(NPM / path[len("/npm/"):])
            if path.startswith("/images/"):
                return str(run.images_dir / Path(path).name)
            return super().translate_path(path)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"])).decode()
            self.send_response(204)
            self.end_headers()
            if self.path == "/log":
                print(f"  {time.strftime('%H:%M:%S')} {run.tag}: {body}", file=sys.stderr)
            elif self.path.startswith("/drawing/") and run.draw_dir is not None:
                name = Path(self.path).stem + f"_{run.tag}.png"
                (run.draw_dir / name).write_bytes(base64.b64decode(body.split(",", 1)[1]))
            elif self.path == "/error":
                run.error = body
                run.done.set()
            elif self.path == "/result":
                run.result = json.loads(body)
                run.done.set()

    return Handler


def run_page(query, images_dir, draw_dir=None, tag=""):
    """What the page posts as its result for `query`; each attempt in a fresh headless Chromium,
    which now and then stalls on a loaded machine."""
    cache = CACHE / (hashlib.sha256(query.encode()).hexdigest()[:16] + ".json") if CACHE else None
    if cache is not None and cache.is_file():
        return json.loads(cache.read_text())
    for attempt in range(1, ATTEMPTS + 1):
        result = run_page_once(query, images_dir, draw_dir, tag)
        if result is not None:
            if cache is not None:
                cache.parent.mkdir(parents=True, exist_ok=True)
                cache.write_text(json.dumps(result))
            return result
        print(f"make_reference: no answer for {query} within {TIMEOUT_S} s (attempt {attempt})", file=sys.stderr)
    sys.exit(f"make_reference: no answer from the page for {query}")


def run_page_once(query, images_dir, draw_dir, tag):
    run = Run(images_dir, draw_dir, tag)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(run))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/reference_page.html?{query}"
    # The browser's helpers may still write to the profile when it is removed.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu-sandbox",
             "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--no-first-run", "--enable-logging=stderr",
             f"--user-data-dir={profile}", url],
            stdout=subprocess.DEVNULL, stderr=None if os.environ.get("MAKE_REFERENCE_VERBOSE") else subprocess.DEVNULL,
            start_new_session=True)
        try:
            finished = run.done.wait(TIMEOUT_S)
        finally:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait()
            server.shutdown()
    if not finished:
        return None
    if run.error is not None:
        sys.exit(f"make_reference: the page failed for {query}: {run.error}")
    return run.result


def prepare_images(folder):
    for name in PHOTOS:
        (folder / name).write_bytes((EXAMPLES / name).read_bytes())
    for frame in VIDEO_FRAMES:
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-i", str(EXAMPLES / "vtest.avi"), "-vf",
             f"select=eq(n\\,{frame})", "-frames:v", "1", str(folder / f"vtest_{frame:04d}.png")],
            check=True)
    for name, source, crop in CROPS:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(folder / source), "-vf", crop,
                        str(folder / name)], check=True)


def image_source(name):
    """{"source": file of opencv-doc's examples, "frame": n (video), "crop": [x, y, w, h]}."""
    for crop_name, source, crop in CROPS:
        if crop_name == name:
            w, h, x, y = (int(v) for v in crop.removeprefix("crop=").split(":"))
            return {**image_source(source), "crop": [x, y, w, h]}
    if name.startswith("vtest_"):
        return {"source": "vtest.avi", "frame": int(Path(name).stem.split("_")[1])}
    return {"source": name}


def rounded(value):
    if isinstance(value, float):
        return round(value, DIGITS)
    if isinstance(value, list):
        return [rounded(v) for v in value]
    if isinstance(value, dict):
        return {k: rounded(v) for k, v in value.items()}
    return value


def package_versions():
    return {f"@mediapipe/{folder}": json.loads((NPM / folder / "package.json").read_text())["version"]
            for folder in ("pose", "hands", "face_mesh")}


def make_fixture(out, draw_dir):
    with tempfile.TemporaryDirectory() as tmp:
        images = Path(tmp)
        prepare_images(images)
        names = ",".join(sorted(path.name for path in images.iterdir()))

        def run_model(model):
            key, solution, complexity = model
            query = (f"solution={solution}&complexity={complexity}&images={names}" +
                     ("&draw=1" if draw_dir else ""))
            return run_page(query, images, draw_dir, key)

        # The models run side by side, each in its own browser.
        with concurrent.futures.ThreadPoolExecutor(len(MODELS)) as pool:
            answers = list(pool.map(run_model, MODELS))
        per_image = {}
        for (key, _, _), entries in zip(MODELS, answers):
            for entry in entries:
                image = per_image.setdefault(
                    entry["file"], {"file": entry["file"], "width": entry["width"],
                                    "height": entry["height"], "models": {}})
                model = {"landmarks": rounded(entry["landmarks"])}
                if "handedness" in entry:
                    model["handedness"] = rounded(entry["handedness"])
                image["models"][key] = model
    # How a test makes each image again from opencv-doc's files.
    for name, image in per_image.items():
        image.update(image_source(name))
    fixture = {
        "made_by": "testing/mediapipe_reference/make_reference.py: MediaPipe's WASM solutions in "
                   "headless Chromium, a fresh solution object for each image, static image mode",
        "packages": package_versions(),
        "models": {key: {"solution": solution, "modelComplexity": complexity}
                   for key, solution, complexity in MODELS},
        "options": {
            "pose": {"staticImageMode": True, "smoothLandmarks": False, "enableSegmentation": False},
            "hands": {"staticImageMode": True, "maxNumHands": 2,
                      "handedness": "the solution's label as given, for an unmirrored image"},
            "face_mesh": {"staticImageMode": True, "maxNumFaces": 1, "refineLandmarks": True},
        },
        "images": [per_image[name] for name in sorted(per_image)],
    }
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(fixture, separators=(",", ":")) + "\n")
    print(f"make_reference: wrote {out}", file=sys.stderr)


def time_models(repeat, images_dir):
    with tempfile.TemporaryDirectory() as tmp:
        images = Path(tmp)
        if images_dir is None:
            # The benchmark's frame: messi5.jpg scaled onto a black 1920x1080 canvas.
            subprocess.run(
                ["ffmpeg", "-v", "error", "-y", "-i", str(EXAMPLES / "messi5.jpg"), "-vf",
                 "scale=-2:1080,pad=1920:1080:(ow-iw)/2:0", str(images / "messi5_1080p.png")],
                check=True)
        else:
            for path in sorted(Path(images_dir).iterdir()):
                (images / path.name).write_bytes(path.read_bytes())
        for key, solution, complexity in MODELS:
            names = ",".join(sorted(p.name for p in images.iterdir()))
            query = f"solution={solution}&complexity={complexity}&repeat={repeat}&images={names}"
            for entry in run_page(query, images, tag=key):
                print(f"mediapipe_wasm {key} {entry['file']}: {entry['ms_per_frame']:.2f} ms per frame")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--draw", type=Path)
    parser.add_argument("--time", type=int, default=0)
    parser.add_argument("--images", type=Path)
    args = parser.parse_args()
    if args.time > 0:
        time_models(args.time, args.images)
        return
    if args.draw:
        args.draw.mkdir(parents=True, exist_ok=True)
    make_fixture(args.out, args.draw)


if __name__ == "__main__":
    main()
