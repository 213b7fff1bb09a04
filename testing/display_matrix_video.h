#pragma once
// Test-only: a copy of a video whose video stream carries a display matrix, its packets copied
// unchanged, as a camera held on its side or a mirroring one writes it. Built with libavformat:
// the ffmpeg program here (5.1) can set a turn only, not a mirror.

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace quiltra::test_helpers {

// The matrix that shows stored frames turned `clockwise_degrees` (ffprobe states the turn
// counter-clockwise: -90 for 90) and, when `mirrored`, flipped left-right too.
inline std::array<std::int32_t, 9> display_matrix(double clockwise_degrees, bool mirrored = false) {
  std::array<std::int32_t, 9> matrix{};
  av_display_rotation_set(matrix.data(), clockwise_degrees);
  if (mirrored) av_display_matrix_flip(matrix.data(), 1, 0);
  return matrix;
}

// `from` copied to `to` (a container that stores display matrices: .mp4, .mov; its folder made
// when missing) with `matrix` on every video stream.
inline void copy_with_display_matrix(const std::filesystem::path& from,
                                     const std::filesystem::path& to,
                                     const std::array<std::int32_t, 9>& matrix) {
  const auto fail = [&](const char* what) {
    throw std::runtime_error(std::string("copying ") + from.string() +
                             " with a display matrix: " + what);
  };
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) fail("cannot open");
  struct Closer {
    AVFormatContext*& in;
    AVFormatContext* out = nullptr;
    AVPacket* packet = nullptr;
    ~Closer() {
      av_packet_free(&packet);
      if (out != nullptr) {
        if (out->pb != nullptr) avio_closep(&out->pb);
        avformat_free_context(out);
      }
      avformat_close_input(&in);
    }
  } closer{in};
  if (avformat_find_stream_info(in, nullptr) < 0) fail("no stream information");
  if (avformat_alloc_output_context2(&closer.out, nullptr, nullptr, to.c_str()) < 0) fail("output");
  AVFormatContext* out = closer.out;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    if (stream == nullptr ||
        avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar) < 0)
      fail("stream");
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    std::uint8_t* side = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(matrix));
    if (side == nullptr) fail("side data");
    std::memcpy(side, matrix.data(), sizeof(matrix));
  }
  std::filesystem::create_directories(to.parent_path());
  if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0) fail("cannot create");
  if (avformat_write_header(out, nullptr) < 0) fail("header");
  closer.packet = av_packet_alloc();
  while (av_read_frame(in, closer.packet) >= 0) {
    const int index = closer.packet->stream_index;
    av_packet_rescale_ts(closer.packet, in->streams[index]->time_base,
                         out->streams[index]->time_base);
    closer.packet->pos = -1;
    if (av_interleaved_write_frame(out, closer.packet) < 0) fail("packet");
  }
  if (av_write_trailer(out) < 0) fail("trailer");
}

}  // namespace quiltra::test_helpers
