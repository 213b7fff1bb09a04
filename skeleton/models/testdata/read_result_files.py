"""Prints, as JSON, what numpy and pandas read from a folder of result files.

Usage: read_result_files.py <folder>
Every .npy: shape, dtype and the values in C order. Every .csv: the columns, their pandas dtypes
and the rows. NaN becomes null.
"""
import json
import math
import pathlib
import sys

import numpy as np
import pandas as pd


def plain(value):
    if isinstance(value, (float, np.floating)):
        return None if math.isnan(value) else float(value)
    if isinstance(value, np.integer):
        return int(value)
    return value


folder = pathlib.Path(sys.argv[1])
result = {"npy": {}, "csv": {}}
for path in sorted(folder.glob("*.npy")):
    array = np.load(path)
    result["npy"][path.name] = {
        "shape": list(array.shape),
        "dtype": array.dtype.str,
        "values": [plain(v) for v in array.ravel()],
    }
for path in sorted(folder.glob("*.csv")):
    frame = pd.read_csv(path, float_precision="round_trip")
    result["csv"][path.name] = {
        "columns": list(frame.columns),
        "dtypes": [str(t) for t in frame.dtypes],
        "rows": [[plain(v) for v in row] for row in frame.itertuples(index=False)],
    }
json.dump(result, sys.stdout)
