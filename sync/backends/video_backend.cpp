/*
 * Turns a backend kind, given as an enum value or as text, into a new backend that the caller
 * owns.
 */
#include "sync/backends/video_backend.h"

#include "sync/backends/ffmpeg_backend.h"
#include "sync/backends/piped_decoder_backend.h"

namespace quiltra::sync {

std::unique_ptr<VideoBackend> get_backend(VideoBackendKind kind, std::stop_token stop) {
  if (kind == VideoBackendKind::FFMPEG) return std::make_unique<FfmpegBackend>(stop);
  // Every kind other than FFMPEG ends up here.
  return std::make_unique<PipedDecoderBackend>(stop);
}

std::unique_ptr<VideoBackend> get_backend(std::string_view kind, std::stop_token stop) {
  return get_backend(video_backend_kind_from_string(kind), stop);
}

}  // namespace quiltra::sync
