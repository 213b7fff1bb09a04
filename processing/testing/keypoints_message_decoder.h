/*
 * Feeds the message bytes to a Python script on standard input and parses the JSON it prints. The
 * script walks the bytes with one running offset, from header through blocks to footer. A failed
 * assert ends Python with a nonzero status, which run_python turns into a std::runtime_error
 * carrying the traceback.
 */
#pragma once
// Test-only: an independent reader of the binary keypoints message, in Python's `struct`. It
// checks header, blocks, footer and length against each other and prints the message as JSON
// (NaN as null): {"frame_number", "num_blocks", "length", "blocks": [{"kind", "dtype", "dims",
// "camera_id", "tracker_id", "num_points", "data_byte_length", "names", "rows"}]}.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "processing/testing/python_oracle.h"

namespace quiltra::processing::test_rig {

// Header (type 3) and footer (type 5) share one 24-byte layout and must agree on frame and block
// count. A block has a 60-byte head, then optional names, then 16 bytes per point. Names are
// present only when the block's length exceeds 16 * n; they are zero-padded to a multiple of 4, so
// L = 10 advances 4 + 10 + 2 = 16 bytes.
inline constexpr const char* KEYPOINTS_DECODER_SCRIPT = R"PY(
import json, math, struct, sys
data = sys.stdin.buffer.read()
def record(offset, kind):
    t, = struct.unpack_from('<B', data, offset)
    assert t == kind, (t, kind)
    assert data[offset + 1:offset + 8] == bytes(7)
    frame, blocks = struct.unpack_from('<qI', data, offset + 8)
    assert data[offset + 20:offset + 24] == bytes(4)
    return frame, blocks
frame, num_blocks = record(0, 3)
offset = 24
blocks = []
for _ in range(num_blocks):
    t, kind, dtype, dims = struct.unpack_from('<4B', data, offset)
    assert t == 4 and dtype == 0 and dims == 3, (t, dtype, dims)
    camera_id = data[offset + 4:offset + 20].rstrip(b'\0').decode('ascii')
    tracker_id = data[offset + 20:offset + 52].rstrip(b'\0').decode('ascii')
    n, length = struct.unpack_from('<II', data, offset + 52)
    offset += 60
    end = offset + length
    names = None
    if length > 16 * n:
        L, = struct.unpack_from('<I', data, offset)
        text = data[offset + 4:offset + 4 + L]
        assert text.endswith(b'\0') or L == 0
        names = text[:-1].decode('ascii').split('\0') if n else []
        assert len(names) == n, (len(names), n)
        offset += 4 + L + (4 - L % 4) % 4
    assert offset % 4 == 0
    assert end - offset == 16 * n, (end - offset, n)
    rows = [[None if math.isnan(v) else v for v in struct.unpack_from('<4f', data, offset + 16 * i)]
            for i in range(n)]
    offset = end
    blocks.append(dict(kind=kind, dtype=dtype, dims=dims, camera_id=camera_id,
                       tracker_id=tracker_id, num_points=n, data_byte_length=length,
                       names=names, rows=rows))
assert record(offset, 5) == (frame, num_blocks)
assert offset + 24 == len(data), (offset + 24, len(data))
print(json.dumps(dict(frame_number=frame, num_blocks=num_blocks, length=len(data), blocks=blocks)))
)PY";

inline nlohmann::json decode_keypoints_message(std::span<const std::uint8_t> bytes) {
  // The string is built from the byte range, so zero bytes inside the message survive the copy.
  return nlohmann::json::parse(
      run_python(KEYPOINTS_DECODER_SCRIPT, std::string(bytes.begin(), bytes.end())));
}

}  // namespace quiltra::processing::test_rig
