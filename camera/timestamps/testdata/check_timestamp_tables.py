"""Reads a take's timestamp tables and statistics with pandas and checks them against the values
the synthetic take was built to have. Usage: check_timestamp_tables.py <recording folder> <case>"""
import json
import math
import pathlib
import sys

import numpy as np
import pandas as pd

folder = pathlib.Path(sys.argv[1])
case = sys.argv[2]
name = folder.name
timestamps = folder / "synchronized_videos" / "timestamps"

stamps = ["initialized", "pre_frame_grab", "post_frame_grab", "pre_frame_retrieve", "post_frame_retrieve",
          "pre_copy_to_camera_shm", "post_copy_to_camera_shm", "pre_frame_record", "post_frame_record"]
durations = ["idle_before_frame_grab", "during_frame_grab", "idle_before_retrieve", "during_frame_retrieve",
             "idle_before_copy_to_camera_shm", "during_copy_to_camera_shm", "idle_before_frame_record",
             "during_frame_record"]
bases = ["frame." + s for s in stamps] + ["duration." + d for d in durations] + [
    "total.frame_processing_time", "total.camera_idle_time"]
camera_columns = ["recording_frame_number", "connection_frame_number", "timestamp.from_recording_start.sec",
                  "timestamp.utc.seconds", "timestamp.local.iso8601", "timestamp.perf_counter_ns.ns",
                  "from_previous.frame_duration.ms", "from_previous.framerate.hz"] + [b + ".ns" for b in bases]
multi_columns = ["multiframe_number", "timestamp.from_recording_start.sec", "timestamp.perf_counter_ns.ns",
                 "timestamp.utc.seconds", "timestamp.local.iso8601", "from_previous.frame_duration.ms",
                 "from_previous.framerate.hz", "inter_camera.frame_grab_range.ms"]
for b in bases:
    multi_columns += [b + ".ms.mean", b + ".ms.median", b + ".ms.standard_deviation", b + ".ms.range",
                      b + ".proportion.coefficient_of_variation"]
assert len(camera_columns) == 27 and len(multi_columns) == 103


def close(a, b):
    return (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-9 * max(1.0, abs(b))


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


multi = pd.read_csv(timestamps / f"{name}_timestamps.csv")
check(list(multi.columns) == multi_columns, "multi-frame columns")
stats = json.loads((timestamps / f"{name}_stats.json").read_text())
report = (timestamps / f"{name}_stats.txt").read_text(encoding="utf-8")
check(report.startswith("─" * 80 + "\n") and report.endswith("\n" + "─" * 80), "report separators")
check(list(stats) == ["recording_info", "number_of_cameras", "number_of_frames", "total_duration_sec",
                      "framerate_stats", "frame_duration_stats", "inter_camera_grab_range_ms",
                      "idle_before_frame_grab_ms", "during_frame_grab_ms", "idle_before_retrieve_ms",
                      "during_frame_retrieve_ms", "idle_before_copy_to_camera_shm_ms", "during_copy_to_camera_shm_ms",
                      "idle_before_frame_record_ms", "during_frame_record_ms", "total_frame_processing_time_ms",
                      "total_camera_idle_time_ms"], "stats keys")

if case == "two_cameras":
    a = pd.read_csv(timestamps / "camera_timestamps" / f"{name}.cameracam_a.timestamps.csv")
    b = pd.read_csv(timestamps / "camera_timestamps" / f"{name}.cameracam_b.timestamps.csv")
    for table in (a, b):
        check(list(table.columns) == camera_columns, "camera columns")
        check(table["recording_frame_number"].dtype == np.int64, "integer frame numbers")
        check(list(table["recording_frame_number"]) == [0, 1, 2], "recording frame numbers")
        check(list(table["connection_frame_number"]) == [40, 41, 42], "connection frame numbers")
        check(math.isnan(table["from_previous.frame_duration.ms"][0]), "first duration NaN")
        check(list(table["from_previous.frame_duration.ms"][1:]) == [33.0, 33.0], "durations")
        check(math.isnan(table["from_previous.framerate.hz"][0]), "first rate NaN")
        check(all(close(v, 1 / 0.033) for v in table["from_previous.framerate.hz"][1:]), "rates")
        check(list(table["duration.during_frame_grab.ns"]) == [2000] * 3, "grab durations")
    check(a["timestamp.local.iso8601"][0] == "2025-06-01T14:03:22.500000+02:00", "local ISO text")
    check(close(a["timestamp.utc.seconds"][0], 1748779402.5), "UTC seconds")
    check(list(a["timestamp.perf_counter_ns.ns"]) == [1_000_000_000, 1_033_000_000, 1_066_000_000], "midpoints")
    check(close(a["timestamp.from_recording_start.sec"][0], 1e-06), "start offset A")
    check(close(b["timestamp.from_recording_start.sec"][0], 0.001001), "start offset B")
    check(list(a["frame.initialized.ns"]) == [-5_000_000, 28_000_000, 61_000_000], "initialized from start")

    check(list(multi["multiframe_number"]) == [0, 1, 2], "multiframe numbers")
    check(list(multi["inter_camera.frame_grab_range.ms"]) == [1.0, 1.0, 1.0], "grab range")
    check(math.isnan(multi["from_previous.frame_duration.ms"][0]), "multi first duration")
    check(math.isnan(multi["from_previous.framerate.hz"][0]), "multi first rate")
    check(list(multi["from_previous.frame_duration.ms"][1:]) == [33.0, 33.0], "multi durations")
    check(close(multi["timestamp.perf_counter_ns.ns"][0], 1_000_500_000.0), "mean midpoint")
    check(multi["timestamp.local.iso8601"][0] == "2025-06-01T14:03:22.500500+02:00", "multi local ISO")
    check(close(multi["frame.initialized.ms.mean"][0], -4.5), "stage mean")
    check(close(multi["frame.initialized.ms.median"][0], -4.5), "stage median")
    check(close(multi["frame.initialized.ms.standard_deviation"][0], 0.5), "stage std")
    check(close(multi["frame.initialized.ms.range"][0], 1.0), "stage range")
    check(close(multi["frame.initialized.proportion.coefficient_of_variation"][0], 0.5 / -4.5), "stage cv")
    check(multi["duration.idle_before_frame_grab.proportion.coefficient_of_variation"].dtype == np.float64, "cv type")
    # The statistics follow the multi-frame table.
    check(stats["number_of_cameras"] == 2 and stats["number_of_frames"] == 3, "counts")
    check(close(stats["total_duration_sec"], multi["timestamp.from_recording_start.sec"].iloc[-1]), "duration")
    rates = multi["from_previous.framerate.hz"].dropna()
    check(close(stats["framerate_stats"]["mean"], rates.mean()), "rate mean")
    check(close(stats["framerate_stats"]["standard_deviation"], np.std(rates)), "rate std")
    check(close(stats["inter_camera_grab_range_ms"]["median"], 1.0), "sync median")
    check(close(stats["during_frame_grab_ms"]["mean"], 0.002), "grab stage")
    check(stats["recording_info"]["recording_name"] == name, "name in stats")
    check("Mean Framerate:    30.30 Hz" in report, "report rate line")
elif case == "one_frame":
    check(len(multi) == 1, "one row")
    for base in bases:
        for suffix in (".ms.standard_deviation", ".ms.range", ".proportion.coefficient_of_variation"):
            check(multi[base + suffix][0] == 0.0, base + suffix)
    check(all(stats["framerate_stats"][k] is None for k in stats["framerate_stats"]), "NaN statistics as null")
    check(stats["total_duration_sec"] == 1e-06, "one-frame duration")
    check("Mean Framerate:    nan Hz" in report, "report shows nan")
print("OK")
