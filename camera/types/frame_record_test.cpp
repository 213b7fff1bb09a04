/*
 * Checks the byte layout of frame records, the camera id text stored in them, and the conversions
 * of a timebase mapping. Expected sizes and times are written out as plain numbers, so a change to
 * the shared layout or the time arithmetic shows up as a failed comparison. The local time tests
 * rely on a time zone set while the program's globals are initialized.
 */
#include "camera/types/frame_record.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "camera/types/timebase_mapping.h"
#include "testing/fixed_time_zone.h"

namespace quiltra::camera {
namespace {

// POSIX zone strings count hours west of UTC, so "CET-1" is one hour east. It names no summer
// time, which keeps the offset at 3600 seconds on any date.
const bool time_zone_fixed = quiltra::test_helpers::fix_local_time_zone("CET-1");

CameraConfig config_of(int height, int width, int channels = 3) {
  CameraConfig config;
  config.resolution = {height, width};
  config.color_channels = channels;
  return config;
}

TEST(FrameRecord, RecordSizesFollowTheImage) {
  EXPECT_EQ(FRAME_METADATA_SIZE, 632u);
  EXPECT_EQ(create_frame_dtype(config_of(480, 640)).itemsize(), 922'232u);
  EXPECT_EQ(create_frame_dtype(config_of(720, 1280)).itemsize(), 2'765'432u);
  EXPECT_EQ(create_frame_dtype(config_of(1080, 1920)).itemsize(), 6'221'432u);
  EXPECT_EQ(create_frame_dtype(config_of(1, 1)).itemsize(), 640u);  // 635 raised to a multiple of 8
}

TEST(FrameRecord, NewRecordAndImageView) {
  FrameRecord record(frame_record_layout(config_of(2, 3)));
  EXPECT_EQ(record.frame_number(), -1);
  EXPECT_EQ(record.bytes().size(), 656u);  // 632 + 18 -> 656
  cv::Mat image = record.image();
  EXPECT_EQ(image.rows, 2);
  EXPECT_EQ(image.cols, 3);
  EXPECT_EQ(image.channels(), 3);
  // Different values per channel show that the view writes into the record itself and that
  // channels are interleaved: byte 632 is the first pixel's first channel, byte 649 the last
  // pixel's third.
  image.setTo(cv::Scalar(7, 8, 9));
  EXPECT_EQ(static_cast<int>(record.bytes()[632]), 7);
  EXPECT_EQ(static_cast<int>(record.bytes()[632 + 17]), 9);
}

TEST(FrameRecord, CameraInfoAndLongIdsCut) {
  CameraConfig config = config_of(720, 1280);
  config.camera_id = "cam_1";
  config.camera_index = 4;
  config.rotation = RotationTypes::ROTATE_180;
  const FrameCameraInfo info = to_frame_camera_info(config);
  EXPECT_EQ(frame_camera_id(info), "cam_1");
  EXPECT_EQ(info.camera_index, 4);
  EXPECT_EQ(info.rotation, 1);
  EXPECT_EQ(info.color_channels, 3);
  EXPECT_EQ(info.camera_id[5], U'\0');

  FrameCameraInfo long_info{};
  // 131 characters in 132 bytes: the cut counts characters, and the last two x's and the "é" fall
  // away.
  set_frame_camera_id(long_info, std::string(130, 'x') + "é");
  EXPECT_EQ(frame_camera_id(long_info), std::string(128, 'x'));
  // Reuses the filled struct on purpose: without the clearing step, 127 x's would follow the "é".
  set_frame_camera_id(long_info, "é");
  EXPECT_EQ(long_info.camera_id[0], U'é');
  EXPECT_EQ(frame_camera_id(long_info), "é");
}

TEST(TimebaseMapping, ConversionsAndRecordRoundTrip) {
  const TimebaseMapping mapping = TimebaseMapping::now();
  EXPECT_EQ(TimebaseMapping::from_record_array(mapping.to_record_array()), mapping);
  EXPECT_EQ(mapping.convert_perf_counter_ns_to_unix_ns(mapping.perf_counter_ns),
            mapping.utc_time_ns);
  const TimebaseMapping fixed{1'000'000'000'000, 500, 3600};
  // 1500 is 1000 ns after the mapping's counter value of 500, so 1000 is added to its UTC time.
  EXPECT_EQ(fixed.convert_perf_counter_ns_to_unix_ns(1500), 1'000'000'001'000);
  EXPECT_EQ(fixed.convert_perf_counter_ns_to_unix_ns(500, true),
            1'000'000'000'000 + 3600LL * 1'000'000'000);
  EXPECT_EQ(std::hash<TimebaseMapping>{}(fixed),
            std::hash<TimebaseMapping>{}(TimebaseMapping{fixed}));
  EXPECT_NE(fixed, (TimebaseMapping{1'000'000'000'000, 500, 0}));
}

TEST(TimebaseMapping, LocalIsoTextUnderTimeZone) {
  // 2026-01-02T12:00:00.5 UTC
  const std::int64_t noon_utc_ns = 1'767'355'200LL * 1'000'000'000;
  // With a counter origin of 0, the arguments below are plain offsets from noon UTC.
  const TimebaseMapping mapping{noon_utc_ns, 0, 3600};
  EXPECT_EQ(mapping.convert_perf_counter_ns_to_local_iso8601(500'000'000),
            "2026-01-02T13:00:00.500000+01:00");
  EXPECT_EQ(mapping.convert_perf_counter_ns_to_local_iso8601(0), "2026-01-02T13:00:00+01:00");
  // One microsecond before the hour has to borrow from the seconds, minutes and hour.
  EXPECT_EQ(mapping.convert_perf_counter_ns_to_local_iso8601(-1'000),
            "2026-01-02T12:59:59.999999+01:00");
  EXPECT_EQ(get_utc_offset(), 3600);
}

}  // namespace
}  // namespace quiltra::camera
