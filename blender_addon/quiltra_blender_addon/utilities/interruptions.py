"""Interruptions held back while work that must not stop halfway runs, then delivered."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager


class _Holder:
    """Holds SIGINT back for its handler; `allowed` lets it through for a part of the work."""

    def __init__(self, handler):
        self.handler = handler
        self.pending = False

    def hold(self, number, frame) -> None:
        self.pending = True

    def deliver(self) -> None:
        """Puts the handler back and gives it an interruption that was held."""
        signal.signal(signal.SIGINT, self.handler)
        if self.pending:
            self.pending = False
            signal.raise_signal(signal.SIGINT)

    @contextmanager
    def allowed(self):
        """Inside, an interruption reaches its handler at once, one held before included: work
        that may stop anywhere (the work around it puts back what it changed)."""
        try:
            self.deliver()
            yield
        finally:
            signal.signal(signal.SIGINT, self.hold)


class _NotHeld:
    @contextmanager
    def allowed(self):
        yield


@contextmanager
def interruptions_held():
    """An interruption (SIGINT) that arrives inside the block reaches its handler once the block
    is over (or inside the holder's `allowed` blocks): Python's own handler then raises
    KeyboardInterrupt there. Only where Python handles the signal: in the main thread, with a
    handler set from Python (Blender keeps SIGINT for a handler of its own, which interrupts no
    script). Yields the holder."""
    if threading.current_thread() is not threading.main_thread():
        yield _NotHeld()
        return
    handler = signal.getsignal(signal.SIGINT)
    if handler is None:
        yield _NotHeld()
        return
    holder = _Holder(handler)
    signal.signal(signal.SIGINT, holder.hold)
    try:
        yield holder
    finally:
        holder.deliver()
