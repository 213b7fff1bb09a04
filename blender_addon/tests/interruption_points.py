"""Interruptions at chosen lines, as a user's Ctrl+C lands: SIGINT raised from a tracer when a
function reaches a line, so that Python's own handler raises KeyboardInterrupt there (or code
that holds the signal back gets it)."""

import inspect
import signal
import sys
from contextlib import contextmanager
from typing import Callable, Optional


def line_number(function, text: str) -> int:
    """The number of the function's first line that holds text."""
    lines, first = inspect.getsourcelines(function)
    for offset, line in enumerate(lines):
        if text in line:
            return first + offset
    raise ValueError(f"{function.__qualname__} has no line holding {text!r}")


class InterruptionPoint:
    """The occurrence-th time the function reaches the line holding `text` (any line when text
    is None), counted once `after()` holds; `fired` tells whether it was reached."""

    def __init__(self, function, text: Optional[str], occurrence: int = 1,
                 after: Callable[[], bool] = lambda: True):
        function = inspect.unwrap(function)  # a context manager's own function
        self.code = function.__code__
        self.line = line_number(function, text) if text is not None else None
        self.occurrence = occurrence
        self.after = after
        self.count = 0
        self.fired = False

    def _trace_call(self, frame, event, argument):
        return self._trace_line if frame.f_code is self.code else None

    def _trace_line(self, frame, event, argument):
        if (event == "line" and not self.fired and self.line in (None, frame.f_lineno) and
                self.after()):
            self.count += 1
            if self.count == self.occurrence:
                self.fired = True
                signal.raise_signal(signal.SIGINT)
        return self._trace_line


@contextmanager
def interrupted_at(function, text: Optional[str] = None, occurrence: int = 1,
                   after: Callable[[], bool] = lambda: True):
    """Yields the InterruptionPoint, armed for the block, with Python's handler for SIGINT (Blender
    keeps the signal for a handler of its own, which is not set back: Python cannot)."""
    point = InterruptionPoint(function, text, occurrence, after)
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    tracer = sys.gettrace()
    sys.settrace(point._trace_call)
    try:
        yield point
    finally:
        sys.settrace(tracer)
        if handler is not None:
            signal.signal(signal.SIGINT, handler)
