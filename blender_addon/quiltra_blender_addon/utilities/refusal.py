"""The error a command gives when the scene or its settings leave it nothing to act on."""

from __future__ import annotations


class CommandRefused(Exception):
    """An ordinary refusal (nothing loaded, a setting that names nothing): the command reports
    its text and logs it as one line; any other error is a fault and keeps its traceback."""
