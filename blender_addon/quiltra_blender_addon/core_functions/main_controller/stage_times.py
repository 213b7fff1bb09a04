"""Timing and summary of the controller's stages (no bpy)."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, List, Sequence


class _NotYetAvailable:
    def __repr__(self) -> str:
        return "STAGE_NOT_YET_AVAILABLE"


# Returned by a stage whose operation this build does not have yet.
STAGE_NOT_YET_AVAILABLE = _NotYetAvailable()


class StageTimes:
    """Runs stages in a fixed order of keys, timing each with a monotonic nanosecond clock."""

    def __init__(self, stage_keys: Sequence[str]):
        self.stage_keys = list(stage_keys)
        self.seconds: Dict[str, float] = {}
        self.not_yet_available: List[str] = []

    def run(self, key: str, stage: Callable[[], Any]) -> Any:
        if key not in self.stage_keys:
            raise KeyError(f"Unknown stage {key}")
        start = time.perf_counter_ns()
        try:
            result = stage()
        finally:
            self.seconds[key] = (time.perf_counter_ns() - start) / 1e9
        if result is STAGE_NOT_YET_AVAILABLE:
            del self.seconds[key]
            self.not_yet_available.append(key)
            print(f"Stage `{key}` is not yet available - skipping.")
        return result

    def summary_lines(self) -> List[str]:
        lines = ["\nSummary of stage times:"]
        for key in self.stage_keys:
            if key in self.seconds:
                lines.append(f"{key}: {self.seconds[key]:.3f} seconds")
            elif key in self.not_yet_available:
                lines.append(f"{key}: not yet available")
            else:
                lines.append(f"{key}: not run")
        lines.append(f"Total time: {sum(self.seconds.values()):.3f} seconds")
        return lines
