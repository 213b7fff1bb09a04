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


def module_codes(*modules) -> set:
    """The code objects of every function and method the modules define, nested ones (closures,
    lambdas, comprehensions) included."""
    codes = set()

    def add(code) -> None:
        if code in codes:
            return
        codes.add(code)
        for constant in code.co_consts:
            if isinstance(constant, type(code)):
                add(constant)

    def add_object(value) -> None:
        value = inspect.unwrap(value) if callable(value) else value
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            for accessor in (value.fget, value.fset, value.fdel):
                if accessor is not None:
                    add_object(accessor)
        elif inspect.isfunction(value):
            add(value.__code__)

    for module in modules:
        for value in vars(module).values():
            if inspect.isclass(value) and value.__module__ == module.__name__:
                for member in vars(value).values():
                    add_object(member)
            elif getattr(value, "__module__", None) == module.__name__:
                add_object(value)
    return codes


def _interrupt() -> None:
    signal.raise_signal(signal.SIGINT)


class LineTrace:
    """Line events in the given code objects: `held` maps each (code, line), in the order first
    reached, to whether an interruption would have been held back there every time (SIGINT
    would have met another handler than Python's own), and `events` counts them all; `action`
    runs once, at the first event for which `fire(event number, (code, line), first reach)`
    holds."""

    def __init__(self, codes: set, fire: Callable = lambda number, line, first: False,
                 action: Optional[Callable[[], None]] = _interrupt):
        self.codes = codes
        self.fire = fire
        self.action = action
        self.held = {}
        self.events = 0
        self.fired = False

    def _trace_call(self, frame, event, argument):
        return self._trace_line if frame.f_code in self.codes else None

    def _trace_line(self, frame, event, argument):
        if event == "line":
            self.events += 1
            line = (frame.f_code, frame.f_lineno)
            first = line not in self.held
            holds = signal.getsignal(signal.SIGINT) is not signal.default_int_handler
            self.held[line] = self.held.get(line, True) and holds
            if not self.fired and self.fire(self.events, line, first):
                self.fired = True
                self.action()
        return self._trace_line


@contextmanager
def traced(trace: LineTrace):
    """The trace armed for the block, with Python's handler for SIGINT (see interrupted_at)."""
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    tracer = sys.gettrace()
    sys.settrace(trace._trace_call)
    try:
        yield trace
    finally:
        sys.settrace(tracer)
        if handler is not None:
            signal.signal(signal.SIGINT, handler)
