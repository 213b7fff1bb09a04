"""Gap filling of one position series before it is keyed (no bpy)."""

from __future__ import annotations

from typing import Optional

import numpy as np


def fill_nan_1d(series, fallback: Optional[np.ndarray] = None) -> np.ndarray:
    """Each NaN takes the nearest valid sample before it; leading NaNs take the first valid one.

    A series that is NaN throughout becomes the fallback (filled by the same rule, without a
    further fallback), or zeros when there is none.
    """
    values = np.asarray(series, dtype=np.float64)
    valid = ~np.isnan(values)
    if valid.all():
        return values
    if not valid.any():
        if fallback is None:
            return np.zeros_like(values)
        return fill_nan_1d(fallback)
    # Running maximum over the indices of valid samples picks each sample's source.
    source = np.where(valid, np.arange(values.size), 0)
    np.maximum.accumulate(source, out=source)
    first_valid = int(np.argmax(valid))
    source[:first_valid] = first_valid
    return values[source]
