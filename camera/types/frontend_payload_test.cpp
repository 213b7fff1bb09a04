/*
 * Builds image messages from groups of camera frames and decodes the bytes by hand, so a change in
 * layout shows even where the production structs change with it. Records come from make_record,
 * enter a KeyedList whose insertion order becomes the frame order, go through
 * create_frontend_payload or a FrontendPayloadBuilder, and are read back by parse. JPEG contents
 * are compared with a separate OpenCV encoding or decoded and probed. The size rule is also tested
 * alone through frontend_image_size. Tests that check messages must create CapturedLogs before
 * they build.
 */
#include "camera/types/frontend_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/log_dispatch.h"
#include "testing/log_capture.h"

namespace quiltra::camera {
namespace {

// Little-endian reads at byte offsets, independent of the record structs.
template <class T>
T read_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value{};
  // Byte i supplies bits 8*i and up, so 29 00 00 00 in hex reads as 41 on a host of any byte
  // order. The shift is done in 64 bits because a narrower type could not hold the high bytes of
  // an int64. at() throws on a read past the end.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i));
  return value;
}

struct ParsedFrame {
  std::size_t offset = 0;
  std::int64_t frame_number = 0;
  std::string camera_id_field;  // all 16 bytes
  std::int32_t camera_index = 0, width = 0, height = 0, channels = 0, jpeg_length = 0;
  std::vector<std::uint8_t> jpeg;
};

struct ParsedMessage {
  std::int64_t frame_number = 0;
  std::int32_t number_of_cameras = 0;
  std::vector<ParsedFrame> frames;
};

// Reads the message as the front end does and checks the fixed parts of every record.
ParsedMessage parse(const std::vector<std::uint8_t>& bytes) {
  ParsedMessage message;
  // Mismatches are recorded with EXPECT because the fatal ASSERT macros need a void function.
  // Parsing therefore carries on after a wrong type byte. The values are 0 for the header, 1 for a
  // frame and 2 for the footer.
  EXPECT_EQ(bytes.at(0), 0);
  message.frame_number = read_at<std::int64_t>(bytes, 8);
  message.number_of_cameras = read_at<std::int32_t>(bytes, 16);
  // The header takes 24 bytes. From here offset always stands at the start of the next record,
  // which cannot be computed in advance because each JPEG has its own length.
  std::size_t offset = 24;
  for (int camera = 0; camera < message.number_of_cameras; ++camera) {
    ParsedFrame frame;
    frame.offset = offset;
    EXPECT_EQ(bytes.at(offset), 1);
    frame.frame_number = read_at<std::int64_t>(bytes, offset + 8);
    frame.camera_id_field.assign(reinterpret_cast<const char*>(bytes.data() + offset + 16), 16);
    frame.camera_index = read_at<std::int32_t>(bytes, offset + 32);
    frame.width = read_at<std::int32_t>(bytes, offset + 36);
    frame.height = read_at<std::int32_t>(bytes, offset + 40);
    frame.channels = read_at<std::int32_t>(bytes, offset + 44);
    frame.jpeg_length = read_at<std::int32_t>(bytes, offset + 48);
    // The fixed part of a frame is 56 bytes, with the JPEG directly behind it and no padding after
    // it. With a JPEG of 1001 bytes the first frame starts at 24 and the next record at 24 + 56 +
    // 1001 = 1081, an unaligned offset.
    offset += 56;
    frame.jpeg.assign(bytes.begin() + offset, bytes.begin() + offset + frame.jpeg_length);
    offset += frame.jpeg_length;
    message.frames.push_back(std::move(frame));
  }
  EXPECT_EQ(bytes.at(offset), 2);
  EXPECT_EQ(read_at<std::int64_t>(bytes, offset + 8), message.frame_number);
  EXPECT_EQ(read_at<std::int32_t>(bytes, offset + 16), message.number_of_cameras);
  // The footer is 24 bytes and must end the message exactly, so leftover build-buffer space in the
  // result would fail here.
  EXPECT_EQ(offset + 24, bytes.size());
  return message;
}

// A frame record holding `image` (its size and channel count give the record's layout).
FrameRecord make_record(std::string_view camera_id, int camera_index, const cv::Mat& image,
                        std::int64_t frame_number = 41,
                        RotationTypes rotation = RotationTypes::NO_ROTATION,
                        std::int64_t pre_grab_ns = 1'000, std::int64_t post_grab_ns = 2'001) {
  FrameRecord record(FrameRecordLayout{image.rows, image.cols, image.channels()});
  image.copyTo(record.image());
  FrameMetadata& metadata = record.metadata();
  set_frame_camera_id(metadata.camera_info, camera_id);
  metadata.camera_info.camera_index = camera_index;
  metadata.camera_info.rotation = static_cast<std::int32_t>(rotation);
  metadata.camera_info.color_channels = image.channels();
  metadata.frame_number = frame_number;
  metadata.timestamps.pre_frame_grab_ns = pre_grab_ns;
  metadata.timestamps.post_frame_grab_ns = post_grab_ns;
  return record;
}

// A smooth picture with a bright block in its top-left corner, so orientation shows after JPEG.
cv::Mat marked_image(int width, int height, int channels = 3) {
  // The gradient stays at or below 40 + 59 + 39 + 20 = 158 for three channels, far under the 250
  // of the block and without overflowing a byte. Being smooth, it survives JPEG compression with
  // little change.
  cv::Mat image(height, width, CV_8UC(channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        image.ptr<std::uint8_t>(y)[x * channels + c] =
            static_cast<std::uint8_t>(40 + (x * 60 / width) + (y * 40 / height) + 10 * c);
  // The rectangle is a view on the same pixels, so setTo changes image itself. For 1280x720 the
  // block is 320x180, which becomes 160x90 after halving.
  image(cv::Rect(0, 0, width / 4, height / 4)).setTo(cv::Scalar::all(250));
  return image;
}

// Repeats the expected resize and encoding with plain OpenCV calls. Callers compare whole byte
// vectors, so interpolation, quality and the remaining encoder defaults must all agree.
std::vector<std::uint8_t> reference_jpeg(const cv::Mat& image, cv::Size size) {
  cv::Mat resized;
  cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
  std::vector<std::uint8_t> jpeg;
  cv::imencode(".jpg", resized, jpeg, {cv::IMWRITE_JPEG_QUALITY, 60});
  return jpeg;
}

// Collects the payload logger's messages for as long as the object lives. Handlers belong to the
// root and are replaced as a set, so a second instance would cut off the first. The destructor
// leaves the root with no handlers instead of putting earlier ones back.
class CapturedLogs {
 public:
  CapturedLogs()
      : handler_(std::make_shared<test_helpers::CapturingLogHandler>(
            "camera.core.types.frontend_payload")) {
    // The buffer test expects DEBUG lines, so the level has to let them through.
    runtime::set_logger_level("camera.core.types.frontend_payload", 0);
    runtime::replace_root_handlers({handler_});
  }
  ~CapturedLogs() { runtime::replace_root_handlers({}); }
  std::vector<std::string> messages() { return handler_->messages(); }

 private:
  std::shared_ptr<test_helpers::CapturingLogHandler> handler_;
};

// Uses one colour and one grey camera with different indices and grab times, so swapped frames or
// a fixed channel count would show. The second frame starts at 24 + 56 + length_1, which is the 80
// + length_1 below.
TEST(FrontendPayload, TwoCamerasLayoutOffsetsAndHalfSize) {
  const cv::Mat first = marked_image(1280, 720);
  const cv::Mat second = marked_image(1280, 720, 1);
  KeyedList<FrameRecord> frames;
  frames.try_emplace("0a1b",
                     make_record("0a1b", 2, first, 41, RotationTypes::NO_ROTATION, 1'000, 2'001));
  frames.try_emplace("ffe0",
                     make_record("ffe0", 5, second, 41, RotationTypes::NO_ROTATION, 3'000, 4'000));

  const FrontendImageMessage message = create_frontend_payload(frames);
  EXPECT_EQ(message.frame_number, 41);
  // Grab midpoints 1500.5 and 3500 -> 2500.25.
  EXPECT_DOUBLE_EQ(message.multi_frame_timestamp_ns, 2500.25);

  const ParsedMessage parsed = parse(message.payload_bytes);
  EXPECT_EQ(parsed.frame_number, 41);
  EXPECT_EQ(parsed.number_of_cameras, 2);
  ASSERT_EQ(parsed.frames.size(), 2u);
  const auto length_1 = static_cast<std::size_t>(parsed.frames[0].jpeg_length);
  const auto length_2 = static_cast<std::size_t>(parsed.frames[1].jpeg_length);
  EXPECT_EQ(message.payload_bytes.size(), 24 + (56 + length_1) + (56 + length_2) + 24);
  EXPECT_EQ(parsed.frames[0].offset, 24u);
  EXPECT_EQ(parsed.frames[1].offset, 80 + length_1);

  const int channels[] = {3, 1};
  const int indices[] = {2, 5};
  const cv::Mat* images[] = {&first, &second};
  for (std::size_t i = 0; i < 2; ++i) {
    const ParsedFrame& frame = parsed.frames[i];
    EXPECT_EQ(frame.frame_number, 41);
    EXPECT_EQ(frame.camera_index, indices[i]);
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 360);
    EXPECT_EQ(frame.channels, channels[i]);
    // OpenCV's encoder at quality 60 with its other defaults, and a JPEG any reader decodes.
    EXPECT_EQ(frame.jpeg, reference_jpeg(*images[i], {640, 360}));
    // IMREAD_UNCHANGED keeps the grey image at one channel; IMREAD_COLOR would expand it to three
    // and hide a wrong encoding.
    const cv::Mat decoded = cv::imdecode(frame.jpeg, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.cols, 640);
    EXPECT_EQ(decoded.rows, 360);
    EXPECT_EQ(decoded.channels(), channels[i]);
  }
  EXPECT_EQ(parsed.frames[0].camera_id_field, std::string("0a1b") + std::string(12, '\0'));

  // Alignment gaps are zero.
  const auto& bytes = message.payload_bytes;
  // The type byte at 0 is followed by seven gap bytes so that the 64-bit frame number lands on 8.
  // The camera count ends at 20, and four more bytes fill the header to 24.
  for (std::size_t gap : {1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23}) EXPECT_EQ(bytes[gap], 0) << gap;
  // In a frame the JPEG length ends at 52, and four gap bytes bring the record to 56.
  for (std::size_t gap : {1, 7, 52, 55}) EXPECT_EQ(bytes[24 + gap], 0) << gap;
}

struct RotationCase {
  const char* name;
  RotationTypes rotation;
  int width, height;
  // Where the marked corner lands in the sent image (0 left/top, 1 right/bottom).
  int corner_x, corner_y;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in failures; without
// it the struct would be printed as raw bytes.
void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

class FrontendPayloadRotation : public testing::TestWithParam<RotationCase> {};

// A quarter turn swaps the sides: 1280x720 becomes 720x1280 and is sent as 360x640. Size alone
// cannot tell clockwise from counterclockwise, so the bright block is looked for in its expected
// corner and must be absent from the two neighbouring ones.
TEST_P(FrontendPayloadRotation, RotatesBeforeShrinking) {
  const RotationCase& c = GetParam();
  KeyedList<FrameRecord> frames;
  frames.try_emplace("0a1b", make_record("0a1b", 0, marked_image(1280, 720), 3, c.rotation));
  const ParsedMessage parsed = parse(create_frontend_payload(frames).payload_bytes);
  const ParsedFrame& frame = parsed.frames.at(0);
  EXPECT_EQ(frame.width, c.width);
  EXPECT_EQ(frame.height, c.height);

  const cv::Mat decoded = cv::imdecode(frame.jpeg, cv::IMREAD_COLOR);
  ASSERT_EQ(decoded.cols, c.width);
  ASSERT_EQ(decoded.rows, c.height);
  const auto brightness = [&](int corner_x, int corner_y) {
    // Ten pixels in from each edge lies well within the halved block, which is 160x90 or 90x160.
    // The far side mirrors this: with 640 columns x is 629.
    const int x = corner_x == 0 ? 10 : decoded.cols - 11;
    const int y = corner_y == 0 ? 10 : decoded.rows - 11;
    return decoded.at<cv::Vec3b>(y, x)[0];
  };
  // The block is 250 and the first channel of the gradient is at most 40 + 59 + 39 = 138, so the
  // limits 230 and 150 leave room for JPEG loss.
  EXPECT_GT(brightness(c.corner_x, c.corner_y), 230);
  EXPECT_LT(brightness(1 - c.corner_x, c.corner_y), 150);
  EXPECT_LT(brightness(c.corner_x, 1 - c.corner_y), 150);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rotations, FrontendPayloadRotation,
    testing::Values(RotationCase{"None", RotationTypes::NO_ROTATION, 640, 360, 0, 0},
                    RotationCase{"Clockwise90", RotationTypes::CLOCKWISE_90, 360, 640, 1, 0},
                    RotationCase{"Rotate180", RotationTypes::ROTATE_180, 640, 360, 1, 1},
                    RotationCase{"Counterclockwise90", RotationTypes::COUNTERCLOCKWISE_90, 360, 640,
                                 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
  const char* name;
  std::optional<DisplayImageSize> display;
  int width, height;
};
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class FrontendPayloadScale : public testing::TestWithParam<ScaleCase> {};

TEST_P(FrontendPayloadScale, TargetSizeOfA1280x720Image) {
  const ScaleCase& c = GetParam();
  // The function takes a pointer in which null means no display size. The pointer refers into the
  // test parameter, which outlives the call.
  const DisplayImageSize* display = c.display ? &*c.display : nullptr;
  EXPECT_EQ(frontend_image_size(1280, 720, display), cv::Size(c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrontendPayloadScale,
    testing::Values(ScaleCase{"NoDisplaySizeHalves", std::nullopt, 640, 360},
                    ScaleCase{"QuarterFitsTheDisplay", DisplayImageSize{320, 240}, 320, 180},
                    ScaleCase{"NeverAboveHalf", DisplayImageSize{1920, 1080}, 640, 360},
                    ScaleCase{"FractionsAreCutOff", DisplayImageSize{320.9, 1000.7}, 320, 180},
                    // 185 / 720 is not exact in binary: 720 x scale lands just below 185.
                    ScaleCase{"InexactQuotientGivesOneLess", DisplayImageSize{1280, 185}, 328, 184},
                    ScaleCase{"TinyDisplayKeepsOnePixel", DisplayImageSize{1, 1}, 1, 1},
                    ScaleCase{"BelowOnePixelKeepsOnePixel", DisplayImageSize{0.5, 0.5}, 1, 1},
                    ScaleCase{"ZeroKeepsOnePixel", DisplayImageSize{0, 0}, 1, 1},
                    ScaleCase{"NegativeKeepsOnePixel", DisplayImageSize{-300, 200}, 1, 1},
                    ScaleCase{"OneThinSideKeepsOnePixel", DisplayImageSize{2, 1000}, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrontendPayload, DisplaySizesApplyPerCameraAndTinyOnesStillEncode) {
  const cv::Mat image = marked_image(1280, 720);
  KeyedList<FrameRecord> frames;
  for (const char* id : {"aaaa", "bbbb", "cccc"}) frames.try_emplace(id, make_record(id, 0, image));
  // Camera bbbb has no entry and falls back to half size, while zzzz has an entry but no frame and
  // must add nothing to the message.
  const DisplayImageSizes sizes{{"aaaa", {320, 240}}, {"cccc", {1, 1}}, {"zzzz", {10, 10}}};

  const ParsedMessage parsed = parse(create_frontend_payload(frames, sizes).payload_bytes);
  ASSERT_EQ(parsed.frames.size(), 3u);
  const cv::Size expected[] = {{320, 180}, {640, 360}, {1, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cv::Size(parsed.frames[i].width, parsed.frames[i].height), expected[i]);
    const cv::Mat decoded = cv::imdecode(parsed.frames[i].jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), expected[i]);
  }
}

// A cut id fills the whole field and leaves no terminating zero, so a reader must stop at 16
// bytes. The first two ids become identical once cut; only camera_index still tells them apart.
TEST(FrontendPayload, CameraIdIsCutToSixteenBytes) {
  const cv::Mat image = marked_image(64, 48);
  KeyedList<FrameRecord> frames;
  frames.try_emplace("abcdefghijklmnopqrst", make_record("abcdefghijklmnopqrst", 0, image));
  frames.try_emplace("abcdefghijklmnop", make_record("abcdefghijklmnop", 1, image));
  // The key is 18 bytes long and loses its ninth character whole. The record itself carries the id
  // "e", so this also pins that the field is filled from the list's key and not from the metadata.
  frames.try_emplace("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                     make_record("e", 2, image));  // nine two-byte characters
  const ParsedMessage parsed = parse(create_frontend_payload(frames).payload_bytes);
  EXPECT_EQ(parsed.frames.at(0).camera_id_field, "abcdefghijklmnop");
  EXPECT_EQ(parsed.frames.at(1).camera_id_field, "abcdefghijklmnop");
  EXPECT_EQ(parsed.frames.at(2).camera_id_field,
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

// The first camera's number 7 must replace the 8 of the second in its frame record too, and parse
// checks that the footer repeats the header's number.
TEST(FrontendPayload, MixedFrameNumbersWarnAndUseTheFirst) {
  CapturedLogs logs;
  const cv::Mat image = marked_image(64, 48);
  KeyedList<FrameRecord> frames;
  frames.try_emplace("aaaa", make_record("aaaa", 0, image, 7));
  frames.try_emplace("bbbb", make_record("bbbb", 1, image, 8));
  const FrontendImageMessage message = create_frontend_payload(frames);
  EXPECT_EQ(message.frame_number, 7);
  const ParsedMessage parsed = parse(message.payload_bytes);
  EXPECT_EQ(parsed.frame_number, 7);
  for (const auto& frame : parsed.frames) EXPECT_EQ(frame.frame_number, 7);
  std::vector<std::string> warnings = logs.messages();
  // DEBUG lines about the buffer may be captured as well, so everything but warnings is dropped
  // before the comparison.
  std::erase_if(warnings, [](const std::string& m) { return !m.starts_with("WARNING"); });
  EXPECT_EQ(warnings,
            std::vector<std::string>{"WARNING All cameras in the multi-frame record array must "
                                     "have the same frame number: [7, 8]"});
}

// A half-size image whose JPEG at quality 60 is exactly `length` bytes: noise over a growing
// number of pixels, then one pixel's value, tuned until the encoder gives that length. Pixel
// pairs make the bilinear half-size resize reproduce the small image exactly.
cv::Mat full_size_image_with_jpeg_length(std::size_t length) {
  constexpr int side = 300;
  cv::Mat small(side, side, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat noise(side, side, CV_8UC3);
  // A fixed seed makes the search take the same path on every run.
  cv::RNG rng(20240601);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  const auto jpeg_length = [](const cv::Mat& image) {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 60});
    return jpeg.size();
  };
  const auto with_noise = [&](int pixels) {
    cv::Mat image = small.clone();
    // reshape(3, 1) views the 300x300 image as one row of 90000 pixels, which works because a
    // fresh or cloned Mat is continuous. The views share memory with image, so copyTo writes the
    // noise straight into it.
    noise.reshape(3, 1).colRange(0, pixels).copyTo(image.reshape(3, 1).colRange(0, pixels));
    return image;
  };
  // Bisects on the number of noisy pixels: low moves to counts whose JPEG is too short, high to
  // counts that reach the length. JPEG length does not grow strictly with each pixel, so the
  // result is only a starting point for the search below.
  int low = 0, high = side * side;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    (jpeg_length(with_noise(middle)) < length ? low : high) = middle;
  }
  // Nearest counts first: low, low + 1, low - 1, low + 2, ...
  for (int step = 0; step < 100; ++step) {
    // Over the 100 steps this covers low - 49 to low + 50.
    const int pixels = low + (step % 2 == 0 ? -step / 2 : (step + 1) / 2);
    // The tuned pixel sits at pixels + 1, so the largest usable count is 89998, which tunes the
    // last pixel, 89999.
    if (pixels < 0 || pixels >= side * side - 1) continue;
    cv::Mat image = with_noise(pixels);
    // The reference stays valid after the temporary header is gone because image still owns the
    // pixels.
    auto& tuned = image.reshape(3, 1).at<cv::Vec3b>(0, pixels + 1);
    for (int value = 0; value < 256; ++value) {
      tuned[0] = static_cast<std::uint8_t>(value);
      if (jpeg_length(image) == length) {
        cv::Mat full;
        // Doubling with INTER_NEAREST turns each pixel into a 2x2 block of equal values, so
        // averaging a block returns the original value.
        cv::resize(image, full, {2 * side, 2 * side}, 0, 0, cv::INTER_NEAREST);
        return full;
      }
    }
  }
  // An empty Mat means no combination matched; the caller asserts on it before building a record.
  return {};
}

// The total is 24 for the header, 56 for the frame record, 30000 for the JPEG and 24 for the
// footer.
TEST(FrontendPayload, OneCameraWithA30000ByteJpegIs30104Bytes) {
  const cv::Mat image = full_size_image_with_jpeg_length(30'000);
  ASSERT_FALSE(image.empty()) << "no image found with that JPEG length";
  KeyedList<FrameRecord> frames;
  frames.try_emplace("0a1b", make_record("0a1b", 0, image));
  const FrontendImageMessage message = create_frontend_payload(frames);
  const ParsedMessage parsed = parse(message.payload_bytes);
  EXPECT_EQ(parsed.frames.at(0).jpeg_length, 30'000);
  EXPECT_EQ(message.payload_bytes.size(), 30'104u);
}

// One builder is used throughout because its buffer persists between builds. The expected estimate
// is one MiB per camera plus one more, and 300 bytes per camera: 2097452 for one camera and
// 3146328 for two.
TEST(FrontendPayload, BuildBufferIsSizedOnceAndGrowsForLargeImages) {
  CapturedLogs logs;
  FrontendPayloadBuilder builder;
  FrontendImageMessage message;
  KeyedList<FrameRecord> one;
  one.try_emplace("aaaa", make_record("aaaa", 0, marked_image(64, 48)));
  builder.build(one, {}, std::nullopt, message);
  // The second build of the same group must reuse the buffer, as the log list below holds a single
  // line for 2048 kilobytes.
  builder.build(one, {}, std::nullopt, message);
  EXPECT_EQ(builder.buffer_size(), 2u * 1'048'576 + 300);

  KeyedList<FrameRecord> two = one;
  two.try_emplace("bbbb", make_record("bbbb", 1, marked_image(64, 48)));
  builder.build(two, {}, std::nullopt, message);
  EXPECT_EQ(builder.buffer_size(), 3u * 1'048'576 + 600);

  // Noise at the highest quality gives a JPEG larger than the whole buffer.
  cv::Mat noise(2160, 3840, CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  KeyedList<FrameRecord> large;
  large.try_emplace("cccc", make_record("cccc", 0, noise));
  const int best_quality[] = {cv::IMWRITE_JPEG_QUALITY, 100};
  builder.build(large, {}, std::span<const int>(best_quality), message);
  const ParsedMessage parsed = parse(message.payload_bytes);
  const std::size_t jpeg_length = static_cast<std::size_t>(parsed.frames.at(0).jpeg_length);
  // Makes sure the JPEG really exceeds the buffer left by the two-camera build; otherwise the
  // growth path would not run and the next check would mean nothing.
  ASSERT_GT(jpeg_length, 3u * 1'048'576 + 600);
  // Growth goes to the bytes needed up to the end of this JPEG plus one spare MiB, not to a new
  // estimate from the camera count.
  EXPECT_EQ(builder.buffer_size(), 24 + 56 + jpeg_length + 1'048'576);
  EXPECT_EQ(cv::imdecode(parsed.frames.at(0).jpeg, cv::IMREAD_COLOR).size(), cv::Size(1920, 1080));

  EXPECT_EQ(
      logs.messages(),
      (std::vector<std::string>{
          "DEBUG Set reusable bytes payload to 2048 kilobytes",
          "WARNING Reusable bytes payload size (2097452 bytes) is smaller than estimated size "
          "(3146328 bytes), resizing.",
          "DEBUG Set reusable bytes payload to 3072 kilobytes",
          fmt::format("WARNING Payload size (3146328 bytes) exceeded pre-allocated size, "
                      "resized to {} bytes",
                      24 + 56 + jpeg_length + 1'048'576)}));
}

// The two groups differ in picture and frame number, so if the first message shared storage with
// the second, the comparison with the saved copy would fail.
TEST(FrontendPayload, ReturnedBytesOutliveTheNextMessage) {
  KeyedList<FrameRecord> first, second;
  first.try_emplace("aaaa", make_record("aaaa", 0, marked_image(64, 48), 1));
  second.try_emplace("aaaa",
                     make_record("aaaa", 0, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0)), 2));
  const FrontendImageMessage a = create_frontend_payload(first);
  const std::vector<std::uint8_t> copy = a.payload_bytes;
  const FrontendImageMessage b = create_frontend_payload(second);
  EXPECT_EQ(a.payload_bytes, copy);
  EXPECT_EQ(parse(b.payload_bytes).frame_number, 2);
}

TEST(FrontendPayload, NoFramesOrAnImageTheEncoderRefusesFailClearly) {
  EXPECT_THROW(create_frontend_payload(KeyedList<FrameRecord>{}), ValueError);
  KeyedList<FrameRecord> two_channels;
  two_channels.try_emplace("aaaa",
                           make_record("aaaa", 0, cv::Mat(48, 64, CV_8UC2, cv::Scalar::all(9))));
  // A try block is used instead of EXPECT_THROW because the text is checked too. Only the part
  // naming the camera is fixed; what follows the colon is left open.
  try {
    create_frontend_payload(two_channels);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_TRUE(
        std::string(error.what()).starts_with("Could not encode the image of camera aaaa: "))
        << error.what();
  }
}

}  // namespace
}  // namespace quiltra::camera
