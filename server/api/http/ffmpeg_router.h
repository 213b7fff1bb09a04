#pragma once
// The FFmpeg route (prefix "/ffmpeg", tag "Ffmpeg"): whether `ffmpeg` and `ffprobe` are on PATH.

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_ffmpeg_router();

}  // namespace quiltra::server
