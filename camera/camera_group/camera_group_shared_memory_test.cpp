/*
 * Tests the single camera ring first, then the group built on it. The ring tests pin slot counts,
 * the byte layout of a record, wrapping, and the refusals of read-only and invalid rings. The
 * group tests share a fixture with two small cameras, write frames straight into each ring in
 * place of capture workers, and check the common frame number, reads by number and the owner's
 * shutdown as seen by an attached instance. Many of them compare exact error texts, so rewording a
 * message in the code breaks them.
 */
#include "camera/camera_group/camera_group_shared_memory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::camera {
namespace {

CameraConfig camera(const std::string& id, int index, int height = 4, int width = 6) {
  CameraConfig config;
  config.camera_id = id;
  config.camera_index = index;
  config.resolution = {height, width};
  return config.validate();
}

// The indexes must differ, because create rejects settings in which two cameras share one.
CameraConfigs two_cameras() {
  CameraConfigs configs;
  configs["cam_a"] = camera("cam_a", 0);
  configs["cam_b"] = camera("cam_b", 1);
  return configs;
}

// Writes frames first..last into a camera's ring as its capture worker would.
void write_frames(CameraSharedMemoryRingBuffer& ring, const CameraConfig& config,
                  std::int64_t first, std::int64_t last) {
  FrameRecord record(ring.layout());
  record.metadata().camera_info = to_frame_camera_info(config);
  for (std::int64_t n = first; n <= last; ++n) {
    record.metadata().frame_number = n;
    // Fills the image with a value derived from the frame number, so a test can tell from a pixel
    // which frame it got: frame 388 gives 132.
    record.image().setTo(cv::Scalar::all(static_cast<double>(n % 256)));
    ring.put_frame(record, /*overwrite=*/true);
  }
}

TEST(CameraRing, SlotCountsForOneGibibyte) {
  const TimebaseMapping mapping = TimebaseMapping::now();
  struct Case {
    int height, width;
    std::int64_t slots;
  };
  // The count is the gibibyte divided by the record size, rounded down. For 720x1280 a record is
  // 632 bytes of metadata plus 720 * 1280 * 3 image bytes, 2,765,432 in all, and 1,073,741,824 /
  // 2,765,432 is 388.27, hence 388.
  for (const Case c : {Case{720, 1280, 388}, Case{480, 640, 1164}, Case{1080, 1920, 172}}) {
    auto ring =
        CameraSharedMemoryRingBuffer::from_config(camera("c", 0, c.height, c.width), mapping);
    EXPECT_EQ(ring.ring_buffer_length(), c.slots) << c.height;
    // Removed inside the loop so that the gibibyte rings do not pile up.
    ring.close_and_unlink();
  }
}

// Processes that share a ring must agree on these offsets. The last timestamp checked starts at
// 624 and takes 8 bytes, so the image follows at 632, and 632 + 2,764,800 image bytes give the
// item size.
TEST(CameraRing, FrameRecordFieldsSitAtTheirOffsets) {
  const runtime::RecordType dtype = create_frame_dtype(camera("c", 0, 720, 1280));
  EXPECT_EQ(dtype.itemsize(), 2'765'432u);
  EXPECT_EQ(dtype.field("frame_metadata.camera_info.camera_index").offset, 512u);
  EXPECT_EQ(dtype.field("frame_metadata.frame_number").offset, 528u);
  EXPECT_EQ(dtype.field("frame_metadata.timebase_mapping.local_time_utc_offset").offset, 552u);
  EXPECT_EQ(dtype.field("frame_metadata.timestamps.initialized_ns").offset, 560u);
  EXPECT_EQ(dtype.field("frame_metadata.timestamps.post_frame_record_ns").offset, 624u);
  EXPECT_EQ(dtype.field("image").offset, 632u);

  // Values set through the metadata struct are read back by field name, which shows that both
  // views address the same bytes.
  FrameRecord record(frame_record_layout(camera("c", 0)));
  record.metadata().frame_number = 42;
  record.metadata().timestamps.pre_frame_grab_ns = 7;
  EXPECT_EQ(record.array().get<std::int64_t>("frame_metadata.frame_number"), 42);
  EXPECT_EQ(record.array().get<std::int64_t>("frame_metadata.timestamps.pre_frame_grab_ns"), 7);
}

TEST(CameraRing, WrapOverwritesTheOldestFrame) {
  const CameraConfig config = camera("c", 0, 720, 1280);
  auto ring = CameraSharedMemoryRingBuffer::from_config(config, TimebaseMapping::now());
  ASSERT_EQ(ring.ring_buffer_length(), 388);
  write_frames(ring, config, 0, 1);
  ring.last_written_index().set_value(386);  // skip ahead without touching the whole gibibyte
  // With the head at 386 the next frame, 387, goes into the last slot, and 388 wraps to slot 388 %
  // 388 = 0. Slot 1 still holds frame 1, which is why that read succeeds below.
  write_frames(ring, config, 387, 388);
  EXPECT_EQ(ring.latest_frame_number(), 388);
  FrameRecord record(ring.layout());
  EXPECT_THROW(ring.get_frame(0, record), IndexError);  // frame 388 took slot 0
  EXPECT_EQ(ring.get_frame(1, record).frame_number(), 1);
  EXPECT_EQ(ring.get_frame(388, record).frame_number(), 388);
  EXPECT_EQ(record.image().at<cv::Vec3b>(0, 0)[0], 388 % 256);
  // One past the write head: not written yet, so refused just like an overwritten frame.
  EXPECT_THROW(ring.get_frame(389, record), IndexError);
  ring.close_and_unlink();
}

TEST(CameraRing, ReadOnlyAndInvalidRings) {
  const CameraConfig config = camera("c", 0);
  auto ring =
      CameraSharedMemoryRingBuffer::from_config(config, TimebaseMapping::now(), /*read_only=*/true);
  // An empty but valid ring answers -1; once it is invalidated below, the same call throws
  // instead.
  EXPECT_EQ(ring.latest_frame_number(), -1);
  try {
    ring.put_frame(FrameRecord(ring.layout()), true);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot put new frame into read-only instance of shared memory!");
  }
  ring.set_valid(false);
  try {
    ring.latest_frame_number();
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Shared memory is not valid!");
  }
  ring.close_and_unlink();
}

// Gives each test a fresh owning group with empty rings. TearDown uses the call that logs instead
// of throwing, so a test may already have unlinked the group itself.
class GroupFixture : public testing::Test {
 protected:
  void SetUp() override {
    group_ = CameraGroupSharedMemory::create(configs_, TimebaseMapping::now());
  }
  void TearDown() override { group_.unlink_and_close(); }

  CameraConfigs configs_ = two_cameras();
  CameraGroupSharedMemory group_;
};

TEST_F(GroupFixture, NewestCommonFrameIsTheMinimumOfTheHeads) {
  EXPECT_TRUE(group_.original());
  EXPECT_EQ(group_.camera_ids(), (std::vector<std::string>{"cam_a", "cam_b"}));
  EXPECT_EQ(group_.latest_multiframe_number(), -1);
  EXPECT_EQ(group_.get_latest_multiframe(), nullptr);

  write_frames(group_.camera_shm("cam_a"), configs_.at("cam_a"), 0, 10);
  EXPECT_EQ(group_.latest_multiframe_number(), -1);  // cam_b has written nothing yet
  write_frames(group_.camera_shm("cam_b"), configs_.at("cam_b"), 0, 9);
  EXPECT_EQ(group_.latest_multiframe_number(), 9);

  const FrameRecords* first = group_.get_latest_multiframe();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at("cam_a").frame_number(), 9);
  EXPECT_EQ(frame_camera_id(first->at("cam_b").metadata().camera_info), "cam_b");
  // Brings cam_b level with cam_a at 10, so the minimum of the heads moves from 9 to 10.
  write_frames(group_.camera_shm("cam_b"), configs_.at("cam_b"), 10, 10);
  EXPECT_EQ(group_.get_latest_multiframe(), first);  // the same reused records
  EXPECT_EQ(first->at("cam_b").frame_number(), 10);
}

TEST_F(GroupFixture, FrameByNumberAcrossCameras) {
  write_frames(group_.camera_shm("cam_a"), configs_.at("cam_a"), 0, 5);
  write_frames(group_.camera_shm("cam_b"), configs_.at("cam_b"), 0, 3);
  // The heads are 5 and 3, so 3 is the highest number that both cameras can give.
  FrameRecords records = group_.get_images_by_frame_number(3);
  EXPECT_EQ(records.at("cam_a").frame_number(), 3);
  EXPECT_EQ(records.at("cam_b").frame_number(), 3);
  // A frame cam_b has not written yet: the ring's index error, nothing returned.
  try {
    // cam_a has frame 4 and is copied first; the error then comes from cam_b.
    group_.get_images_by_frame_number(4, records);
    FAIL();
  } catch (const IndexError& error) {
    EXPECT_STREQ(error.what(), "Index 4 is out of bounds for the ring buffer (write head: 3).");
  }
  EXPECT_THROW(group_.get_images_by_frame_number(-1), IndexError);
}

TEST_F(GroupFixture, SlotHoldingAnotherFrameIsNotReturnedAsTheFrameAskedFor) {
  write_frames(group_.camera_shm("cam_a"), configs_.at("cam_a"), 0, 0);
  FrameRecord wrong(group_.camera_shm("cam_b").layout());
  wrong.metadata().frame_number = 7;  // a slot whose record carries another number
  // The ring places the record by its own write head, not by the number inside it, so slot 0 now
  // holds a record numbered 7.
  group_.camera_shm("cam_b").put_frame(wrong, true);
  // Capturing must start before the read, because the warning checked below is written to stderr
  // during it.
  testing::internal::CaptureStderr();
  EXPECT_THROW(group_.get_images_by_frame_number(0), IndexError);
  const std::string logs = testing::internal::GetCapturedStderr();
  EXPECT_NE(logs.find("get_images_by_frame_number(0): frame number mismatch in ring buffer — "
                      "mismatched cameras: "
                      "{'cam_b': 7}"),
            std::string::npos);
  FrameRecord record(group_.camera_shm("cam_b").layout());
  EXPECT_THROW(group_.camera_shm("cam_b").get_frame(0, record), IndexError);
  try {
    // Both heads are at 0, so slot 0 is read from each ring, and the records disagree: 0 from
    // cam_a, 7 from cam_b.
    group_.get_latest_multiframe();
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Frame numbers do not match across cameras! {0, 7}");
  }
}

TEST_F(GroupFixture, AttachedInstanceSeesTheOwnerClose) {
  write_frames(group_.camera_shm("cam_a"), configs_.at("cam_a"), 0, 2);
  write_frames(group_.camera_shm("cam_b"), configs_.at("cam_b"), 0, 2);
  // Goes through JSON and back, so the test covers to_json and from_json as well as recreate.
  const nlohmann::ordered_json handle = group_.to_dto();
  auto attached = CameraGroupSharedMemory::recreate(handle.get<CameraGroupSharedMemoryDTO>(),
                                                    /*read_only=*/true);
  EXPECT_FALSE(attached.original());
  EXPECT_EQ(attached.camera_configs(), configs_);
  EXPECT_EQ(attached.latest_multiframe_number(), 2);
  EXPECT_EQ(attached.get_images_by_frame_number(1).at("cam_b").frame_number(), 1);
  try {
    attached.unlink();
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot unlink a non-original shared memory instance! Close child instances and "
                 "unlink from the "
                 "original instance instead.");
  }
  // The refused unlink changed nothing, since the owner check comes before the rings are marked
  // invalid.
  EXPECT_TRUE(attached.valid());
  group_.unlink_and_close();
  // The attached instance was not touched directly; it sees the flag that the owner cleared in the
  // shared rings.
  EXPECT_FALSE(attached.valid());
  try {
    attached.get_images_by_frame_number(1);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Shared memory instance has been invalidated, cannot read from it!");
  }
  // The attached instance still has to close its own side after the owner has unlinked.
  attached.close();
}

TEST(CameraGroupSharedMemory, CreateValidatesTheSettings) {
  CameraConfigs configs = two_cameras();
  // Now equal to cam_a's index. Validation throws before a ring exists, so there is nothing to
  // clean up.
  configs["cam_b"].camera_index = 0;
  EXPECT_THROW(CameraGroupSharedMemory::create(configs, TimebaseMapping::now()), ValueError);
}

}  // namespace
}  // namespace quiltra::camera
