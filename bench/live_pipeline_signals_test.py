"""bench_live_pipeline stopped by SIGINT or SIGTERM, while it generates its models or once its
cameras run, ends its workers and its model host and leaves no shared-memory block, scratch folder
or calibration file behind.

    python3 live_pipeline_signals_test.py <bench_live_pipeline>
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BENCH = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def processes_of_session(session):
    """Pids of the processes whose session is `session`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:  # after ")": state, ppid, pgrp, session
            pids.append(int(entry))
    return pids


class SignalStopsTheBenchCleanly(unittest.TestCase):
    def stop_and_check(self, moment):
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(moment=moment, signal=stop.name), tempfile.TemporaryDirectory() as tmp:
                bench = subprocess.Popen(
                    [BENCH, "1", "switches"],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    text=True,
                    env=dict(os.environ, TMPDIR=tmp),
                    start_new_session=True,
                )
                output = []
                if moment == "set-up":
                    # Its model scratch folder is made once main runs; the models take seconds.
                    while not os.listdir(tmp) and bench.poll() is None:
                        time.sleep(0.005)
                else:
                    # The cameras run and the calibration is written once this line is out.
                    for line in bench.stdout:
                        output.append(line)
                        if "cameras, 1280x720" in line:
                            break
                self.assertTrue(os.listdir(tmp), "".join(output))
                bench.send_signal(stop)
                output.append(bench.communicate(timeout=120)[0])
                text = "".join(output)
                self.assertEqual(bench.returncode, 128 + stop, text)
                self.assertEqual(os.listdir(tmp), [], text)
                prefix = f"quiltra.{bench.pid}."
                self.assertEqual([n for n in os.listdir("/dev/shm") if n.startswith(prefix)], [])
                self.assertEqual(processes_of_session(bench.pid), [], text)

    def test_during_the_set_up(self):
        self.stop_and_check("set-up")

    def test_once_the_cameras_run(self):
        self.stop_and_check("cameras")


if __name__ == "__main__":
    unittest.main()
