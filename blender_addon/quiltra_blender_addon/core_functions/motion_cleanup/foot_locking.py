"""Foot locking on the marker table (no bpy).

While a heel or toe marker rests near the floor and barely moves sideways for long enough it is
pinned to the floor, with eased transitions at the ends of each pinned block. The heel-toe distance
is kept, the ankle follows the foot's rotation, feet below the floor are lifted (and pitched about
the ankle when the lift is not enough), and knee, hip and upper body follow the ankle.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import numpy as np

from ...utilities.vector_maths import unit
from .marker_table import Markers, require_marker, resolve_hierarchy, translate_marker
from .vector_maths import apply_shortest_rotation, rotate_about_axis

FOOT_LOCKING_MARKERS = {
    "left_foot": {"base": ["left_foot_index", "left_heel"], "ankle": "left_ankle",
                  "compensation_markers": ["left_knee", "left_hip"]},
    "right_foot": {"base": ["right_foot_index", "right_heel"], "ankle": "right_ankle",
                   "compensation_markers": ["right_knee", "right_hip"]},
}
# Pitch candidates may leave heel or toe this far below the floor.
PITCH_HEIGHT_TOLERANCE = 0.0001
# The lift must fall short of the need by more than this before the foot is pitched.
LIFT_TOLERANCE = 0.00001


@dataclass
class FootLockingParameters:
    target_foot_list: Sequence[str] = ("left_foot", "right_foot")
    z_threshold: float = 0.02
    ground_level: float = 0.0
    negative_height_limit: float = 0.02
    min_lock_frames: int = 10
    blend_frames: int = 5
    xy_radius: float = 0.02
    xy_moving_average_window: int = 5
    knee_hip_compensation_coefficient: Tuple[float, float, float] = (0.0, 0.0, 1.0)
    compensate_upper_body: bool = True


def get_contiguous_blocks(frames: Sequence[int]) -> List[Tuple[int, int]]:
    """Runs of consecutive frames as (first, last) pairs."""
    frames = np.unique(np.asarray(frames, dtype=np.int64))
    if frames.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(frames) != 1)
    starts = np.concatenate(([frames[0]], frames[breaks + 1]))
    ends = np.concatenate((frames[breaks], [frames[-1]]))
    return [(int(s), int(e)) for s, e in zip(starts, ends)]


def block_blend_weights(start: int, end: int, blend_frames: int) -> np.ndarray:
    """Weights of the frames start .. end of one block: eased in over the first frames, out over
    the last ones (the middle frame counts as nearer the end)."""
    f = np.arange(start, end + 1)
    m = min(blend_frames, (end - start) // 2)
    weights = np.ones(f.size)
    if m <= 0:
        return weights
    near_start = (f - start) < (end - f)
    d = np.where(near_start, f - start, end - f)
    ramp = d <= m
    rising = 1.0 - (1.0 - (d + 1) / (m + 1)) ** 2
    falling = ((d + 1) / (m + 1)) ** 2
    weights[ramp & near_start] = rising[ramp & near_start]
    weights[ramp & ~near_start] = falling[ramp & ~near_start]
    return weights


def get_blend_weight(frame: int, blocks: Sequence[Tuple[int, int]], blend_frames: int) -> float:
    for start, end in blocks:
        if start <= frame <= end:
            return float(block_blend_weights(start, end, blend_frames)[frame - start])
    return 0.0


def _blend_weights(blocks, columns: np.ndarray, blend_frames: int) -> np.ndarray:
    weights = np.zeros(columns.size)
    for start, end in blocks:
        inside = (columns >= start) & (columns <= end)
        weights[inside] = block_blend_weights(start, end, blend_frames)[columns[inside] - start]
    return weights


def normalize_angle(angle: float) -> float:
    """Into -pi .. pi by whole turns."""
    while angle > math.pi:
        angle -= 2.0 * math.pi
    while angle < -math.pi:
        angle += 2.0 * math.pi
    return angle


def compute_pitch_angle(a: float, b: float, c: float) -> float:
    """The angle of smallest magnitude solving a cos(t) + b sin(t) = c; 0 without a solution."""
    r = math.hypot(a, b)
    if r < abs(c) or r == 0.0:
        return 0.0
    alpha = math.atan2(b, a)
    spread = math.acos(max(-1.0, min(1.0, c / r)))
    first, second = normalize_angle(alpha + spread), normalize_angle(alpha - spread)
    return first if abs(first) < abs(second) else second


def lock_candidates(xyz: np.ndarray, a: int, b: int, params: FootLockingParameters
                    ) -> Tuple[np.ndarray, np.ndarray]:
    """(candidate flags, target positions) for the columns a .. b of one marker's 3 x K array.

    A candidate is below `z_threshold` and within `xy_radius` of its moving horizontal mean over
    the frames up to `xy_moving_average_window` before and after (cut at a and b); its target is
    that mean on the floor. A missing coordinate in the frame or its window makes no candidate.
    """
    values = np.asarray(xyz[:, a:b + 1], dtype=np.float64).T
    n, w = values.shape[0], int(params.xy_moving_average_window)
    xy = values[:, :2]
    valid = np.isfinite(xy).all(axis=1)
    padded = np.zeros((n + 2 * w, 2))
    padded[w:w + n] = np.where(valid[:, None], xy, 0.0)
    padded_valid = np.zeros(n + 2 * w, dtype=np.int64)
    padded_valid[w:w + n] = valid
    window_sums = np.lib.stride_tricks.sliding_window_view(padded, 2 * w + 1, axis=0).sum(axis=-1)
    window_valid = np.lib.stride_tricks.sliding_window_view(padded_valid, 2 * w + 1).sum(axis=-1)
    index = np.arange(n)
    window_size = np.minimum(n - 1, index + w) - np.maximum(0, index - w) + 1
    means = window_sums / window_size[:, None]
    distance = np.hypot(*(xy - means).T)
    with np.errstate(invalid="ignore"):
        candidate = ((window_valid == window_size) & np.isfinite(values[:, 2])
                     & (values[:, 2] < params.z_threshold) & (distance <= params.xy_radius))
    targets = np.column_stack([means, np.full(n, params.ground_level)])
    return candidate, targets


def _locked_columns(candidate: np.ndarray, a: int, min_lock_frames: int) -> np.ndarray:
    """Columns of the candidate runs that hold at least `min_lock_frames` frames."""
    runs = get_contiguous_blocks(np.flatnonzero(candidate))
    locked = [np.arange(s, e + 1) for s, e in runs if e - s + 1 >= min_lock_frames]
    return a + np.concatenate(locked) if locked else np.zeros(0, dtype=np.int64)


def _pitch_about_ankle(heel: np.ndarray, toe: np.ndarray, ankle: np.ndarray, ground: float):
    """Heel and toe turned about the ankle so that the lower of them reaches the floor if it can."""
    t = ground - ankle[2]
    h = unit(np.array([toe[0] - heel[0], toe[1] - heel[1], 0.0]))
    if not h.any():
        return heel, toe
    axis = np.array([h[1], -h[0], 0.0])
    candidates = []
    for point in (heel, toe):
        if point[2] < ground:
            v = point - ankle
            candidates.append(compute_pitch_angle(v[2], h[0] * v[0] + h[1] * v[1], t))
    if not candidates:
        return heel, toe
    relative = np.stack([heel - ankle, toe - ankle])
    best, best_valid, best_lowest = None, False, -np.inf
    for angle in candidates:
        heights = rotate_about_axis(relative, axis, angle)[:, 2]
        valid = bool((heights >= t - PITCH_HEIGHT_TOLERANCE).all())
        lowest = heights.min()
        if valid and (not best_valid or abs(angle) < abs(best)):
            best, best_valid = angle, True
        elif not best_valid and not valid and lowest > best_lowest:
            best, best_lowest = angle, lowest
    turned = ankle + rotate_about_axis(relative, axis, best)
    return turned[0], turned[1]


def apply_foot_lock(markers: Markers, children_of: Dict[str, List[str]], foot: dict, a: int,
                    b: int, params: FootLockingParameters) -> np.ndarray:
    """Locks one foot over the columns a .. b; returns the sorted changed columns."""
    toe_name, heel_name = (require_marker(markers, name) for name in foot["base"])
    ankle_name = require_marker(markers, foot["ankle"])
    compensation = [require_marker(markers, name) for name in foot["compensation_markers"]]
    heel, toe, ankle = markers[heel_name], markers[toe_name], markers[ankle_name]
    ground = params.ground_level

    heel_candidate, heel_target = lock_candidates(heel, a, b, params)
    toe_candidate, toe_target = lock_candidates(toe, a, b, params)
    heel_blocks = get_contiguous_blocks(_locked_columns(heel_candidate, a, params.min_lock_frames))
    toe_blocks = get_contiguous_blocks(_locked_columns(toe_candidate, a, params.min_lock_frames))
    columns = np.arange(a, b + 1)
    with np.errstate(invalid="ignore"):
        below = (heel[2, a:b + 1] < ground) | (toe[2, a:b + 1] < ground)
    changed = set(columns[below].tolist())
    for start, end in heel_blocks + toe_blocks:
        changed.update(range(start, end + 1))
    changed = np.array(sorted(changed), dtype=np.int64)
    if changed.size == 0:
        return changed

    h0, t0, a0 = heel[:, changed].T, toe[:, changed].T, ankle[:, changed].T
    wh = _blend_weights(heel_blocks, changed, params.blend_frames)[:, None]
    wt = _blend_weights(toe_blocks, changed, params.blend_frames)[:, None]
    local = changed - a

    def locked_position(position, candidate, target):
        floor = np.column_stack([position[:, :2], np.full(len(position), ground)])
        return np.where(candidate[local][:, None], target[local], floor)

    ht = h0 + wh * (locked_position(h0, heel_candidate, heel_target) - h0)
    tt = t0 + wt * (locked_position(t0, toe_candidate, toe_target) - t0)
    length = np.linalg.norm(t0 - h0, axis=1)[:, None]
    original_direction = unit(t0 - h0)
    direction = unit(tt - ht)
    direction = np.where(direction.any(axis=1)[:, None], direction,
                         np.where(length > 0, original_direction, [0.0, 1.0, 0.0]))
    weight_sum = wh + wt
    p = np.where(weight_sum > 0, wt / np.where(weight_sum > 0, weight_sum, 1.0), 0.5)
    pivot = ht + p * (tt - ht)
    hf = pivot - direction * (length * p)
    tf = pivot + direction * (length * (1.0 - p))
    af = np.where(length > 0, hf + apply_shortest_rotation(original_direction, direction, a0 - h0),
                  a0)

    # Anti-digging: lift by at most negative_height_limit, then pitch about the ankle.
    need = ground - np.minimum(hf[:, 2], tf[:, 2])
    lift = np.where(need > 0, np.minimum(need, params.negative_height_limit), 0.0)
    for position in (hf, tf, af):
        position[:, 2] += lift
    for i in np.flatnonzero(need > params.negative_height_limit + LIFT_TOLERANCE):
        hf[i], tf[i] = _pitch_about_ankle(hf[i], tf[i], af[i], ground)

    heel[:, changed], toe[:, changed], ankle[:, changed] = hf.T, tf.T, af.T
    coefficients = np.asarray(params.knee_hip_compensation_coefficient, dtype=np.float64)
    if coefficients.any():
        for name in compensation:
            markers[name][:, changed] += ((af - a0) * coefficients).T
    return changed


def foot_group_movement(markers: Markers, hierarchy: dict, a: int, b: int,
                        params: FootLockingParameters) -> np.ndarray:
    """Locks the target feet over the columns a .. b of the table (changed in place) and carries
    the hips' height change to the upper body; returns the sorted changed columns."""
    children_of = resolve_hierarchy(markers, hierarchy)
    changed = np.zeros(0, dtype=np.int64)
    if b < a:
        return changed
    for foot_name, foot in FOOT_LOCKING_MARKERS.items():
        if foot_name in params.target_foot_list:
            changed = np.union1d(changed, apply_foot_lock(markers, children_of, foot, a, b,
                                                          params))
    if params.compensate_upper_body and changed.size:
        hips = markers[require_marker(markers, "hips_center")]
        left_hip = markers[require_marker(markers, "left_hip")]
        right_hip = markers[require_marker(markers, "right_hip")]
        new_height = (left_hip[2, changed] + right_hip[2, changed]) / 2.0
        delta = new_height - hips[2, changed]
        hips[2, changed] = new_height
        shift = np.column_stack([np.zeros_like(delta), np.zeros_like(delta), delta])
        translate_marker(children_of, markers, require_marker(markers, "trunk_center"), shift,
                         changed)
    return changed
