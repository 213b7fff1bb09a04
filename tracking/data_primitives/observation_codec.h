#pragma once
// The codec form of an observation, for messages between processes: arrays travel as binary
// fields of native doubles (x, y, third value per point, row by row; visibility; x1, y1, x2, y2,
// confidence per box), so NaN and every bit of a value cross unchanged. Stage order is kept.

#include "runtime/ipc/message_codec.h"
#include "tracking/data_primitives/observation.h"

namespace quiltra::tracking {

runtime::Message observation_to_message(const Observation& observation);
// ValueError naming what is malformed (a missing field, an array of the wrong length, a bad box).
Observation observation_from_message(const runtime::Message& message);

}  // namespace quiltra::tracking
