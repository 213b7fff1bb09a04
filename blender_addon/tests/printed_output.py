"""Captures what a call prints (the add-on reports on standard output)."""

import contextlib
import io


def quietly(function, *args, **kwargs):
    """(result, printed text) of function(*args, **kwargs)."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        result = function(*args, **kwargs)
    return result, output.getvalue()
