/*
 * Checks the exact JSON of progress records and their way back, the texts of selected phases and
 * stages, and a task function that reports through its reporter. No pipeline is started: the task
 * is called directly with hand-made arguments, and its reports are collected in a vector.
 */
#include "processing/pipeline/posthoc/pipeline_progress.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"

namespace quiltra::processing {
namespace {

using runtime::testing::error_text;

TEST(PipelineProgress, RecordsAreJsonInFieldOrder) {
  AggregatorNodeProgressMessage queued;
  queued.pipeline_id = "3f2a1b";
  queued.pipeline_type = std::string(to_string(PosthocPipelineType::MOCAP));
  queued.phase = std::string(QUEUED_PHASE);
  queued.recording_name = "take_1";
  queued.recording_path = "/data/recordings/take_1";
  // Comparing the serialized text catches a changed field order as well as a changed value. It
  // also shows that an unset detail is written as an empty string, not left out.
  EXPECT_EQ(queued.to_json().dump(),
            R"({"message_type":"posthoc_progress","pipeline_id":"3f2a1b","pipeline_type":"mocap",)"
            R"("phase":"queued","progress_fraction":0.0,"detail":"","recording_name":"take_1",)"
            R"("recording_path":"/data/recordings/take_1"})");

  VideoNodeProgressMessage video("3f2a1b", "0");
  video.pipeline_type = "calibration";
  video.phase = std::string(to_string(VideoNodePhase::PROCESSING_IMAGES));
  video.progress_fraction = 0.25;
  video.detail = "Frame 25/100";
  EXPECT_EQ(
      video.to_json().dump(),
      R"({"message_type":"posthoc_progress","pipeline_id":"3f2a1b:0","pipeline_type":"calibration",)"
      R"("phase":"processing_images","progress_fraction":0.25,"detail":"Frame 25/100",)"
      R"("recording_name":"","recording_path":"","camera_id":"0"})");
  // The joined id has to come back as "3f2a1b:0", not "3f2a1b:0:0".
  EXPECT_EQ(VideoNodeProgressMessage::from_json(video.to_json()).to_json(), video.to_json());

  SyncJobProgressMessage sync;
  sync.phase = std::string(to_string(SyncStage::TRIMMING));
  EXPECT_EQ(sync.to_json().at("message_type"), "sync_progress");
  // The base reader starts with "posthoc_progress" as its default, so this holds only if
  // message_type is really taken from the JSON.
  EXPECT_EQ(PipelineProgressMessage::from_json(sync.to_json()).to_json(), sync.to_json());
  EXPECT_EQ(
      error_text<ValueError>([] {
        // The other fields are absent and raise nothing, so the error can only be about the
        // fraction. The rejected value is quoted as JSON, hence the inner quotation marks in the
        // expected text.
        PipelineProgressMessage::from_json({{"progress_fraction", "half"}});
      }),
      "PipelineProgressMessage.progress_fraction: Input should be a valid number, got \"half\"");
}

// The texts are looked up by the member's number, so members at the ends of the lists reveal a
// list that has shifted against its enumeration.
TEST(PipelineProgress, VocabularyValues) {
  EXPECT_EQ(to_string(VideoNodePhase::SETTING_UP), "setting_up");
  EXPECT_EQ(to_string(VideoNodePhase::FAILED), "failed");
  EXPECT_EQ(to_string(AggregatorPhase::COLLECTING_CAMERA_OUTPUT), "collecting_camera_output");
  EXPECT_EQ(to_string(MocapStage::EXPORTING_BLENDER), "exporting_blender");
  EXPECT_EQ(to_string(CalibrationStage::VALIDATING_OBSERVATIONS), "validating_observations");
  EXPECT_EQ(to_string(CalibrationStage::SAVING_CALIBRATION), "saving_calibration");
  EXPECT_EQ(to_string(PosthocPipelineType::SYNC), "sync");
  EXPECT_EQ(to_string(SyncStage::DETECTING_LAG), "detecting_lag");
  EXPECT_EQ(to_string(SyncStage::COMPLETE), "complete");
}

TEST(PipelineProgress, ATaskReportsThroughItsReporter) {
  std::vector<std::string> reports;
  TaskProgressReporter reporter(
      [&](const std::string& stage, const std::string& detail, double fraction) {
        // fmt prints the double 0.0 as "0", which is why the second expected report ends in "||0".
        reports.push_back(fmt::format("{}|{}|{}", stage, detail, fraction));
      });
  // A task with its configuration bound in advance.
  const int cameras_expected = 2;
  PosthocAggregationNodeTaskFn task = [cameras_expected](const PosthocTaskArguments& a) {
    a.reporter.report(CalibrationStage::RUNNING_SOLVER, "Solving", 0.5);
    // Plain text takes the string_view overload, since the template accepts enumerations only. The
    // omitted arguments become an empty detail and 0.0.
    a.reporter.report("custom_stage");
    if (a.video_metadata.size() != static_cast<std::size_t>(cameras_expected))
      throw ValueError("wrong cameras");
  };
  // The task never looks at the frames, but the arguments hold a non-const reference, so a named
  // vector is needed.
  std::vector<tracking::OrderedMap<tracking::Observation>> frames(3);
  const auto info = camera::RecordingInfo::create("take", "/tmp/recordings");
  VideoMetadataById videos;
  videos.append_new("0", VideoMetadata{});
  videos.append_new("1", VideoMetadata{});
  task({frames, info, videos, reporter});
  EXPECT_EQ(reports, (std::vector<std::string>{"running_solver|Solving|0.5", "custom_stage||0"}));
  // Without a reporter a task reports into nothing; its failure is an exception.
  videos.erase("1");
  // One video is left against the two expected, so the task throws after making both of its
  // reports.
  EXPECT_THROW(task({frames, info, videos}), ValueError);
  EXPECT_NO_THROW(TaskProgressReporter::noop().report(MocapStage::TRIANGULATING));
}

}  // namespace
}  // namespace quiltra::processing
