"""Interruptions held back while work that must not stop halfway runs, then delivered."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager


@contextmanager
def interruptions_held():
    """An interruption (SIGINT) that arrives inside the block reaches its handler once the block
    is over: Python's own handler then raises KeyboardInterrupt there. Only where Python handles
    the signal: in the main thread, with a handler set from Python (Blender keeps SIGINT for a
    handler of its own, which interrupts no script)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    handler = signal.getsignal(signal.SIGINT)
    if handler is None:
        yield
        return
    held = []
    signal.signal(signal.SIGINT, lambda number, frame: held.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)
        if held:
            signal.raise_signal(signal.SIGINT)
