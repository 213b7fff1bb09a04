"""The cause of an error in one line, for reports and messages."""

from __future__ import annotations

import re


def error_cause(error: BaseException) -> str:
    """The error's cause in one line. A Python operator that Blender ran (an exporter) fails with
    a RuntimeError whose text is "Error: Python: Traceback ...", the failing error's own lines,
    then "Location: ...": its cause is that error's message."""
    text = str(error).strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if "Traceback (most recent call last):" in text:
        lines = [line for line in lines if not line.startswith("Location:")]
        last = lines[-1] if lines else ""
        name, separator, message = last.partition(": ")
        if separator and name.replace(".", "").replace("_", "").isalnum():
            last = message  # "IsADirectoryError: [Errno 21] ..." -> "[Errno 21] ..."
        lines = [last]
    cause = " ".join(lines)
    return _PREFIXES.sub("", cause) or type(error).__name__


# The report shows its own kind; an OS error's number says nothing to the user.
_PREFIXES = re.compile(r"^(Error: )?(\[Errno \d+\] )?")
