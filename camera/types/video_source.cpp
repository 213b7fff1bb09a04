/*
 * Gives FFmpeg a file through callbacks that count bytes, watch a deadline and make Matroska
 * attachments look like padding. Opening a source checks the file and finds the attachments first;
 * the caller then sets the limits and opens the container, whose reads and seeks come back to the
 * source. FFmpeg sees a crossed bound only as a failed read, so callers ask the source whether it
 * was out of bounds before they trust the error code. The source must outlive the container opened
 * from it. The stream search and the decoder setup used by both probe and reader are here too, and
 * both enforce the pixel bound.
 */
#include "camera/types/video_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace quiltra::camera {

namespace video_source {

void FormatFree::operator()(AVFormatContext* format) const { avformat_close_input(&format); }
void CodecFree::operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
// The buffer is freed through the context, because libavformat may have replaced the one it was
// given, and avio_context_free leaves it alone.
void IoContextFree::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

std::optional<std::string> too_many_pixels(int width, int height) {
  // Multiplied in 64 bits: 65536 x 65536 would overflow an int. A frame of exactly the bound
  // passes.
  if (std::int64_t{width} * height <= VIDEO_MAX_PIXELS) return std::nullopt;
  return fmt::format("has frames of {}x{} pixels, more than the {} pixels a video here may have",
                     width, height, VIDEO_MAX_PIXELS);
}

}  // namespace video_source

namespace vs = video_source;

// Sizes are checked twice: before the analysis, which may open decoders and allocate for frames,
// and after it, when a size the header left out may have become known.
FoundVideoStream find_video_stream(AVFormatContext& format) {
  struct DictionaryFree {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
  };
  std::vector<std::unique_ptr<AVDictionary, DictionaryFree>> stream_options(format.nb_streams);
  std::vector<AVDictionary*> raw_options(format.nb_streams, nullptr);
  // avformat_find_stream_info may replace the dictionaries behind the raw pointers, so ownership
  // is taken only once they are final, and on the early return as well.
  const auto keep_options = [&] {
    for (std::size_t i = 0; i < raw_options.size(); ++i) stream_options[i].reset(raw_options[i]);
  };
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVCodecParameters& parameters = *format.streams[i]->codecpar;
    if (parameters.codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (auto failure = vs::too_many_pixels(parameters.width, parameters.height)) {
      keep_options();
      return {.failure = *failure};
    }
    // Holds the decoders FFmpeg opens during its analysis to the same bound, for frames larger
    // than the header says.
    av_dict_set_int(&raw_options[i], "max_pixels", VIDEO_MAX_PIXELS, 0);
  }
  const int read = avformat_find_stream_info(&format, raw_options.data());
  keep_options();
  if (read < 0) return {.failure = "has no readable streams: " + vs::av_error_text(read)};
  const int stream = av_find_best_stream(&format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return {.failure = "has no video stream"};
  const AVCodecParameters& parameters = *format.streams[stream]->codecpar;
  if (auto failure = vs::too_many_pixels(parameters.width, parameters.height)) {
    return {.failure = *failure};
  }
  return {.stream = stream, .failure = {}};
}

vs::CodecPtr open_video_decoder(const AVCodecParameters& parameters, int threads,
                                std::string& failure) {
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) {
    failure = "has a video stream no decoder here reads";
    return nullptr;
  }
  vs::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) {
    failure = "cannot be read: out of memory";
    return nullptr;
  }
  // Threads and pixel bound must be set before avcodec_open2, which sets the decoder up from them.
  decoder->thread_count = threads;
  decoder->max_pixels = VIDEO_MAX_PIXELS;
  if (avcodec_parameters_to_context(decoder.get(), &parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    failure = "has a video stream its decoder cannot open";
    return nullptr;
  }
  return decoder;
}

namespace {

constexpr int AVIO_BUFFER_BYTES = 64 * 1024;

// Matroska's element IDs (with their length marker, as stored).
constexpr std::uint32_t EBML_HEADER_ID = 0x1A45DFA3;
constexpr std::uint32_t SEGMENT_ID = 0x18538067;
constexpr std::uint32_t SEEK_HEAD_ID = 0x114D9B74;
constexpr std::uint32_t SEEK_ID = 0x4DBB;
constexpr std::uint32_t SEEK_ELEMENT_ID = 0x53AB;
constexpr std::uint32_t SEEK_POSITION_ID = 0x53AC;
constexpr std::uint32_t ATTACHMENTS_ID = 0x1941A469;
constexpr std::uint32_t CLUSTER_ID = 0x1F43B675;
constexpr std::uint8_t VOID_ID = 0xEC;
// Level-1 elements looked at before the first cluster, and the largest seek head read: a header
// is a handful of each.
constexpr int MAX_HEADER_ELEMENTS = 64;
constexpr std::uint64_t MAX_SEEK_HEAD_BYTES = 64 * 1024;

// One element's ID and data as stored at some offset.
struct Element {
  std::uint32_t id = 0;
  std::uint64_t data_start = 0;
  std::optional<std::uint64_t> size;  // nothing: of unknown size
  // Only for an element of known size; callers test `size` first.
  std::uint64_t end() const { return data_start + *size; }
};

// An EBML variable-length number at the start of `bytes`: its length, and its value with (for an
// ID) or without (for a size) the length marker; nothing when it is malformed or cut short.
struct VarInt {
  int length;
  std::uint64_t raw;
  std::uint64_t value;
};
// The zero bits before the first set bit give the length: 0x42 0x86 starts with one zero bit, so
// it is 2 bytes long, raw 0x4286, and without the marker bit 14 its value is 0x0286. A first byte
// of zero would mean more than 8 bytes and is refused.
std::optional<VarInt> read_varint(std::span<const std::uint8_t> bytes, int max_length) {
  if (bytes.empty() || bytes[0] == 0) return std::nullopt;
  const int length = std::countl_zero(bytes[0]) + 1;
  if (length > max_length || static_cast<std::size_t>(length) > bytes.size()) return std::nullopt;
  std::uint64_t raw = 0;
  for (int i = 0; i < length; ++i) raw = (raw << 8) | bytes[i];
  return VarInt{length, raw, raw & ~(std::uint64_t{1} << (7 * length))};
}

// The element whose header starts at `bytes` (read at file offset `at`).
std::optional<Element> parse_element(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  const auto id = read_varint(bytes, 4);
  if (!id) return std::nullopt;
  const auto size = read_varint(bytes.subspan(id->length), 8);
  if (!size) return std::nullopt;
  Element element{.id = static_cast<std::uint32_t>(id->raw),
                  .data_start = at + id->length + size->length,
                  .size = std::nullopt};
  // A size with all its value bits set means unknown: the single byte 0xFF has the value 127,
  // which is 2^7 - 1.
  const std::uint64_t unknown = (std::uint64_t{1} << (7 * size->length)) - 1;
  if (size->value != unknown) element.size = size->value;
  return element;
}

}  // namespace

std::unique_ptr<VideoSource> VideoSource::open(const std::filesystem::path& path,
                                               std::string& failure) {
  // Without O_NONBLOCK, opening a FIFO that nobody writes to would wait here, before the check
  // below could refuse it.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) {
    failure = std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the answer holds for the very file that
  // is read later.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = "is not a plain file";
    return nullptr;
  }
  if (info.st_size == 0) {
    failure = "is empty";
    return nullptr;
  }
  std::unique_ptr<VideoSource> source(
      new VideoSource(std::move(fd), static_cast<std::uint64_t>(info.st_size), path.string()));
  auto* buffer = static_cast<unsigned char*>(av_malloc(AVIO_BUFFER_BYTES));
  if (buffer != nullptr) {
    // The callbacks get the object's address, so a source must stay where it was allocated; moving
    // the unique_ptr is fine.
    source->io_.reset(
        avio_alloc_context(buffer, AVIO_BUFFER_BYTES, 0, source.get(), read_packet, nullptr, seek));
    // The context owns the buffer only once it exists.
    if (!source->io_) av_free(buffer);
  }
  if (!source->io_) {
    failure = "cannot be read: out of memory";
    return nullptr;
  }
  // Has to come before FFmpeg's first read, since read_packet puts the void headers found here
  // over the file's bytes.
  source->find_matroska_attachments();
  return source;
}

VideoSource::VideoSource(runtime::UniqueFd fd, std::uint64_t size, std::string url)
    : fd_(std::move(fd)), size_(size), url_(std::move(url)) {}

VideoSource::~VideoSource() = default;

void VideoSource::limit(std::uint64_t byte_limit, std::chrono::milliseconds timeout) {
  byte_budget_ = byte_limit;
  // The budget counts from now: with 10 bytes read, a budget of 100 ends at 110. The min keeps
  // UINT64_MAX, used for no bound, from wrapping round to a small number.
  byte_limit_ = bytes_read_ + std::min(byte_limit, UINT64_MAX - bytes_read_);
  timeout_ = timeout;
  deadline_ = std::chrono::steady_clock::now() + timeout;
}

bool VideoSource::out_of_time() const { return std::chrono::steady_clock::now() >= deadline_; }

bool VideoSource::out_of_bounds() const { return bytes_read_ >= byte_limit_ || out_of_time(); }

// To be called only when out_of_bounds() is true: if the time is not up, the byte budget is taken
// as the cause. When both are used up, the time is named.
std::string VideoSource::bound_failure(std::string_view what) const {
  if (out_of_time()) {
    return fmt::format("could not be read within {} s: its storage did not answer in time",
                       timeout_.count() / 1000.0);
  }
  return fmt::format("holds no {} FFmpeg recognises within its first {} MiB", what,
                     byte_budget_ >> 20);
}

video_source::FormatPtr VideoSource::open_container(int& code) {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) {
    code = AVERROR(ENOMEM);
    return nullptr;
  }
  // With its own I/O context set and flagged as custom, FFmpeg neither opens the path nor closes
  // the context, which stays with the source.
  raw->pb = io_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // FFmpeg polls this during longer work, so that the bounds also stop it between reads.
  raw->interrupt_callback = {interrupted, this};
  raw->probesize = 5'000'000;
  raw->max_analyze_duration = 5 * AV_TIME_BASE;
  code = avformat_open_input(&raw, url_.c_str(), nullptr, nullptr);
  if (code < 0) return nullptr;  // `raw` is freed on failure
  return video_source::FormatPtr(raw);
}

// Walks the segment's elements up to its first cluster, and the attachments its seek head points
// to wherever they lie; each becomes a void element of its own length. A file that is not
// Matroska, or whose structure is not as expected, is left as it is.
void VideoSource::find_matroska_attachments() {
  // The longest element header: 4 bytes of ID and 8 of size.
  std::uint8_t header[12];
  const auto element_at = [&](std::uint64_t at) -> std::optional<Element> {
    if (at >= size_) return std::nullopt;
    const ssize_t got = ::pread(fd_.get(), header, sizeof(header), static_cast<off_t>(at));
    if (got <= 0) return std::nullopt;
    bytes_read_ += static_cast<std::uint64_t>(got);
    return parse_element({header, static_cast<std::size_t>(got)}, at);
  };
  // The replacement header takes 9 bytes: the ID, then an 8-byte size whose first byte 0x01 is
  // only the marker. Attachments from 1000 to 5000 become a void element of 5000 - 1000 - 9 = 3991
  // bytes, so the next element still starts at 5000. An element shorter than that header, of
  // unknown size or running past the end of the file is left alone.
  const auto hide = [&](const Element& element, std::uint64_t start) {
    if (!element.size || element.end() > size_ || element.end() - start < sizeof(Hidden::header)) {
      return;
    }
    // The walk and the seek head may both lead to the same attachments.
    for (const Hidden& hidden : hidden_) {
      if (hidden.start == start) return;
    }
    Hidden hidden{.start = start, .end = element.end(), .header = {VOID_ID, 0x01}};
    const std::uint64_t void_size = hidden.end - start - sizeof(hidden.header);
    for (int i = 0; i < 7; ++i)
      hidden.header[2 + i] = static_cast<std::uint8_t>(void_size >> (8 * (6 - i)));
    hidden_.push_back(hidden);
  };

  const auto ebml = element_at(0);
  if (!ebml || ebml->id != EBML_HEADER_ID || !ebml->size) return;
  const auto segment = element_at(ebml->end());
  if (!segment || segment->id != SEGMENT_ID) return;
  // A segment of unknown size, or one cut short, ends with the file.
  const std::uint64_t segment_end = segment->size ? std::min(segment->end(), size_) : size_;
  std::vector<std::uint64_t> pointed;  // attachments a seek head points to
  std::uint64_t at = segment->data_start;
  for (int n = 0; n < MAX_HEADER_ELEMENTS && at < segment_end; ++n) {
    const auto element = element_at(at);
    // An element of unknown size cannot be stepped over, and with the first cluster the frames
    // begin.
    if (!element || !element->size || element->id == CLUSTER_ID) break;
    if (element->id == ATTACHMENTS_ID) hide(*element, at);
    // The size is the file's own claim, so it is capped before memory is allocated for it.
    if (element->id == SEEK_HEAD_ID && *element->size <= MAX_SEEK_HEAD_BYTES) {
      std::vector<std::uint8_t> body(*element->size);
      const ssize_t got =
          ::pread(fd_.get(), body.data(), body.size(), static_cast<off_t>(element->data_start));
      if (got > 0) {
        bytes_read_ += static_cast<std::uint64_t>(got);
        body.resize(static_cast<std::size_t>(got));
      } else {
        body.clear();
      }
      // Seek entries: a seek ID naming the attachments and the position, within the segment,
      // where they start.
      const std::span<const std::uint8_t> all(body);
      for (std::size_t offset = 0; offset < all.size();) {
        // Offsets here count from the start of the seek head's body. A parsed header takes at
        // least 2 bytes, so the loop moves on even over empty elements.
        const auto seek = parse_element(all.subspan(offset), offset);
        if (!seek || !seek->size || seek->end() > all.size()) break;
        bool names_attachments = false;
        std::optional<std::uint64_t> position;
        for (std::size_t inner = seek->data_start; inner < seek->end();) {
          const auto field = parse_element(all.subspan(inner, seek->end() - inner), inner);
          if (!field || !field->size || field->end() > seek->end() || *field->size > 8) break;
          std::uint64_t value = 0;
          for (std::uint64_t i = field->data_start; i < field->end(); ++i)
            value = (value << 8) | all[i];
          // The entry stores the ID with its length marker, just as the constant has it.
          if (field->id == SEEK_ELEMENT_ID) names_attachments = value == ATTACHMENTS_ID;
          if (field->id == SEEK_POSITION_ID) position = value;
          inner = field->end();
        }
        if (seek->id == SEEK_ID && names_attachments && position) {
          // Positions count from the segment's data, not from the file's start: data at 48 and
          // position 1000 give 1048.
          pointed.push_back(segment->data_start + *position);
        }
        offset = seek->end();
      }
    }
    at = element->end();
  }
  for (const std::uint64_t start : pointed) {
    // A position is only a claim; nothing is hidden unless an attachments element really starts
    // there.
    if (const auto element = element_at(start); element && element->id == ATTACHMENTS_ID) {
      hide(*element, start);
    }
  }
}

int VideoSource::read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<VideoSource*>(opaque);
  // Not reported as the end of the file, so that a video cut off by the budget is not taken for
  // one that was read whole.
  if (source.out_of_bounds()) return AVERROR_EXIT;
  // No read goes past the budget: a read is cut to what is left of it.
  const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                              source.byte_limit_ - source.bytes_read_);
  ssize_t got;
  do {
    got = ::pread(source.fd_.get(), buffer, static_cast<std::size_t>(wanted),
                  static_cast<off_t>(source.position_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  const std::uint64_t start = source.position_;
  const std::uint64_t end = start + static_cast<std::uint64_t>(got);
  for (const Hidden& hidden : source.hidden_) {
    const std::uint64_t header_end = hidden.start + sizeof(hidden.header);
    // Covers just the part of the void header that falls into this read. With a header at 4090 to
    // 4098 and a read from 4096, buffer bytes 0 to 2 get header bytes 6 to 8. The data behind it
    // is not altered: a demuxer skips a void element by its size.
    for (std::uint64_t at = std::max(start, hidden.start); at < std::min(end, header_end); ++at) {
      buffer[at - start] = hidden.header[at - hidden.start];
    }
  }
  source.position_ = end;
  source.bytes_read_ += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

// Moves only the position that the next pread uses; the file is not touched. AVSEEK_SIZE asks for
// the file's size and moves nothing.
std::int64_t VideoSource::seek(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<VideoSource*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(source.size_);
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = static_cast<std::int64_t>(source.position_);
      break;
    case SEEK_END:
      base = static_cast<std::int64_t>(source.size_);
      break;
    default:
      return AVERROR(EINVAL);
  }
  // Refuses a target before the start: from 100, an offset of -101 fails. A target past the end is
  // accepted, and the next read there reports the end of the file.
  if (offset < -base) return AVERROR(EINVAL);
  source.position_ = static_cast<std::uint64_t>(base + offset);
  return static_cast<std::int64_t>(source.position_);
}

int VideoSource::interrupted(void* opaque) {
  return static_cast<VideoSource*>(opaque)->out_of_bounds() ? 1 : 0;
}

}  // namespace quiltra::camera
