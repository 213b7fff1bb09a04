/*
 * Checks the timing code from both ends: hand-built messages go through the windows and the
 * resulting text is compared, and a timer and a reporter run against real queues. The timer tests
 * replace the clock with a local variable, so intervals pass without waiting; the reporter test
 * uses real time and a short interval. The statistics are also compared with numpy, run in a
 * Python process on the same samples.
 */
#include "processing/pipeline/pipeline_timing.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "processing/pubsub/topic_queues.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/shared_memory_check.h"
#include "testing/log_capture.h"

namespace quiltra::processing {
namespace {

// Stages keep the order given here, which lets a test send them in an order other than that of the
// printed rows.
PipelineTimingMessage timing(std::string kind, std::string label, std::optional<std::string> camera,
                             std::vector<std::pair<std::string, std::vector<double>>> samples) {
  PipelineTimingMessage message;
  message.node_kind = std::move(kind);
  message.node_label = std::move(label);
  message.camera_id = std::move(camera);
  for (auto& [stage, values] : samples) message.samples.append_new(stage, std::move(values));
  return message;
}

std::string trimmed_lines(const std::string& text) {
  // Cells are padded to their column, the last one included: compare without trailing blanks.
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // On a line of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // line is erased. This is how the padded spacer row of a table becomes an empty line.
    line.erase(line.find_last_not_of(' ') + 1);
    // Each line gets a line break, the last one too, so the expected texts end in one although the
    // report does not.
    out += line + "\n";
  }
  return out;
}

TEST(PipelineTiming, ReportOfEveryKindOfSection) {
  // Four cameras are expected but three send data, which brings out the "3/4 cameras reporting"
  // heading.
  TimingWindows windows("grp1", 4);
  // "skeleton_fitting" is in no layout, so it must appear after the framing stages and without a
  // share. The wrapper median is 5, which makes the substage medians 2.5 and 1 come out as 50.0%
  // and 20.0%.
  windows.ingest(timing("aggregator", "AggregatorNode-grp1", std::nullopt,
                        {{"skeleton_triangulation", {1, 2, 3, 4}},
                         {"frame_collection_wait", {10}},
                         {"keypoint_filter", {1, 1}},
                         {"skeleton_fitting", {0.5}},
                         {"full_frame_processing", {5, 5}},
                         {"loop_time", {20, 30}}}));
  // This kind has no wrapper: the shares are 3 and 9 out of their sum 12. "dropped_frames" is sent
  // first but printed last, because the layout decides the order.
  windows.ingest(timing("skeleton_inference", "SkeletonInferenceNode-grp1", std::nullopt,
                        {{"dropped_frames", {1, 2}},
                         {"frame_read", {3}},
                         {"predict_batch", {9}},
                         {"predict_per_camera", {3}}}));
  windows.ingest(timing("camera", "CameraNode-0", "0",
                        {{"skeleton_detection", {10, 12}},
                         {"keypoint_filter_2d", {0.25}},
                         {"total_camera_node", {30}}}));
  // Together with the first camera this pools {10, 12, 20} for "skeleton_detection": median 12,
  // mean 14, and a spread of 20 − 11 = 9 between the camera means. The share is 12 out of the
  // pooled total's median 40, so 30.0%.
  windows.ingest(timing("camera", "CameraNode-1", "1",
                        {{"skeleton_detection", {20}}, {"total_camera_node", {40}}}));
  // "charuco_detection" comes from this camera only, so its spread is 0.00 although three cameras
  // report.
  windows.ingest(timing("camera", "CameraNode-2", "2",
                        {{"charuco_detection", {4}}, {"total_camera_node", {50}}}));
  std::string separator;
  for (int i = 0; i < SEPARATOR_WIDTH; ++i) separator += "─";
  const std::string expected = "\n" + separator + R"(
Pipeline Timing Report — grp1


[ AggregatorNode-grp1 ]
Stage                         n  Median  Mean   Std   Q1     Q3     % of Total
----------------------------  -  ------  -----  ----  -----  -----  ----------
skeleton_triangulation        4  2.50    2.50   1.12  1.75   3.25   50.0%
keypoint_filter               2  1.00    1.00   0.00  1.00   1.00   20.0%
TOTAL: full_frame_processing  2  5.00    5.00   0.00  5.00   5.00   100.0%

frame_collection_wait         1  10.00   10.00  0.00  10.00  10.00  -
loop_time                     2  25.00   25.00  5.00  22.50  27.50  -
skeleton_fitting              1  0.50    0.50   0.00  0.50   0.50   -

[ SkeletonInferenceNode-grp1 ]
Stage               n  Median  Mean  Std   Q1    Q3    % of Total
------------------  -  ------  ----  ----  ----  ----  ----------
frame_read          1  3.00    3.00  0.00  3.00  3.00  25.0%
predict_batch       1  9.00    9.00  0.00  9.00  9.00  75.0%

predict_per_camera  1  3.00    3.00  0.00  3.00  3.00  -
dropped_frames      2  1.50    1.50  0.50  1.25  1.75  -

[ Camera ensemble — 3/4 cameras reporting (pooled samples) ]
Stage                     n  Median  Mean   Std   Q1     Q3     % of Total  Cam-spread
------------------------  -  ------  -----  ----  -----  -----  ----------  ----------
skeleton_detection        3  12.00   14.00  4.32  11.00  16.00  30.0%       9.00
charuco_detection         1  4.00    4.00   0.00  4.00   4.00   10.0%       0.00
TOTAL: total_camera_node  3  40.00   40.00  8.16  35.00  45.00  100.0%      20.00

keypoint_filter_2d        1  0.25    0.25   0.00  0.25   0.25   -           0.00
)" + separator + "\n";
  EXPECT_EQ(trimmed_lines(windows.report().value()), expected);
}

TEST(PipelineTiming, OneCameraHasNoSpreadAndNothingReceivedGivesNoReport) {
  // An expected count of 0 makes the heading show the number of cameras seen.
  TimingWindows windows("g", 0);
  EXPECT_FALSE(windows.report().has_value());
  windows.ingest(timing("camera", "CameraNode-a", "a", {{"charuco_detection", {2, 4}}}));
  // A second message from the same camera extends its window to {2, 4, 6}. That is still one
  // camera mean and so no spread; the deviation is sqrt(8 / 3), printed as 1.63. With no wrapper
  // present the only substage makes up 100.0%.
  windows.ingest(timing("camera", "CameraNode-a", "a", {{"charuco_detection", {6}}}));
  std::string separator;
  for (int i = 0; i < SEPARATOR_WIDTH; ++i) separator += "─";
  EXPECT_EQ(trimmed_lines(windows.report().value()), "\n" + separator + R"(
Pipeline Timing Report — g


[ Camera ensemble — 1 cameras (pooled samples) ]
Stage              n  Median  Mean  Std   Q1    Q3    % of Total  Cam-spread
-----------------  -  ------  ----  ----  ----  ----  ----------  ----------
charuco_detection  3  4.00    4.00  1.63  3.00  5.00  100.0%      0.00
)" + separator + "\n");
}

TEST(PipelineTiming, WindowsKeepTheNewest500Samples) {
  TimingWindows windows("g", 1);
  std::vector<double> first(400, 1000.0);
  std::vector<double> second(500);
  // The values 0 to 499 average 249.5, and a single 1000 left over from the first batch would
  // raise that mean. Of the 900 samples sent, the first 400 have to go.
  for (int i = 0; i < 500; ++i) second[i] = i;
  windows.ingest(timing("aggregator", "", std::nullopt, {{"loop_time", first}}));
  windows.ingest(timing("aggregator", "", std::nullopt, {{"loop_time", second}}));
  const auto text = windows.report().value();
  EXPECT_NE(text.find("[ aggregator ]"), std::string::npos);  // no label: the kind
  EXPECT_NE(text.find("loop_time  500  249.50  249.50"), std::string::npos) << text;
}

// Every statistic of random samples equals numpy's, formatted as f"{x:.2f}".
TEST(PipelineTiming, StatisticsMatchNumpy) {
  // The fixed seed gives the same samples on each run with the same standard library.
  std::mt19937 rng(7);
  std::lognormal_distribution<double> duration(1.0, 0.8);
  tracking::OrderedMap<std::vector<double>> stages;
  std::string input;
  // The sizes cover a single sample, where each percentile is that sample, odd and even counts,
  // and the window limit of 500.
  for (int n : {1, 2, 3, 7, 10, 64, 499, 500}) {
    std::vector<double> samples(n);
    for (double& v : samples) v = duration(rng);
    // Without the zero padding "stage_10" would sort before "stage_2", and the rows would no
    // longer line up with the oracle's output, which follows the input order.
    const std::string stage = fmt::format("stage_{:03}", n);  // rows come sorted by name
    stages.append_new(stage, samples);
    // fmt prints a double with the shortest digits that read back to the same value, so Python
    // works on exactly these samples.
    for (double v : samples) input += fmt::format("{} ", v);
    input += "\n";
  }
  const auto lines = format_timing_table(stages, nullptr);
  const std::string oracle = test_rig::run_python(R"(
import sys
import numpy as np
for line in sys.stdin:
    x = np.array([float(v) for v in line.split()])
    print(' '.join(f"{v:.2f}" for v in (np.median(x), x.mean(), x.std(), np.percentile(x, 25),
                                        np.percentile(x, 75))))
)",
                                                  input);
  std::istringstream expected(oracle);
  int rows = 0;
  // Starts at 2 to skip the header and the dashes below it.
  for (std::size_t i = 2; i < lines.size(); ++i, ++rows) {
    std::istringstream cells(lines[i]);
    std::string name, n, median, mean, std_dev, q1, q3, share;
    // Splitting at blanks works because no cell of these rows contains one. The share is read but
    // not compared, since numpy's side does not compute it.
    cells >> name >> n >> median >> mean >> std_dev >> q1 >> q3 >> share;
    std::string want;
    std::getline(expected, want);
    EXPECT_EQ(median + " " + mean + " " + std_dev + " " + q1 + " " + q3, want) << lines[i];
  }
  // Makes sure that the loop really compared one row for each of the eight sizes.
  EXPECT_EQ(rows, 8);
}

class PipelineStageTimerTest : public test_support::SharedMemoryCheckedTest {};

TEST_F(PipelineStageTimerTest, FlushesEveryFiveSecondsOnlyWhatWasRecorded) {
  double now = 100.0;
  // The clock reads now by reference, so assigning to now moves the timer's time. The constructor
  // already reads it, which puts the start of the first interval at 100.
  PipelineStageTimer timer("CameraNode-c0", FLUSH_INTERVAL_SECONDS, [&] { return now; });
  auto queue = runtime::InterprocessQueue::create(10);
  auto received = [&] {
    auto message = queue.get_message(0.0);
    return message ? std::optional(PipelineTimingMessage::from_message(*message)) : std::nullopt;
  };
  // Nothing recorded yet: no message, even after the interval.
  now = 106.0;
  // This empty attempt still restarts the interval at 106, and the times below count from there.
  EXPECT_FALSE(timer.maybe_flush(queue, "camera", "c0"));
  EXPECT_FALSE(received());

  timer.record("charuco_detection", 2.0);
  timer.record("confidence_gate_dropped", 3.0);  // recorded once, never again
  timer.record("charuco_detection", 4.0);
  now = 110.9;  // 4.9 s since the last flush attempt
  EXPECT_FALSE(timer.maybe_flush(queue, "camera", "c0"));
  now = 111.0;
  // 111 − 106 is exactly the interval, and the flush is due as soon as the elapsed time is no
  // longer below it.
  EXPECT_TRUE(timer.maybe_flush(queue, "camera", "c0"));
  const auto first = received().value();
  EXPECT_EQ(first.node_kind, "camera");
  EXPECT_EQ(first.node_label, "CameraNode-c0");
  EXPECT_EQ(first.camera_id, "c0");
  ASSERT_EQ(first.samples.size(), 2u);
  EXPECT_EQ(first.samples.at("charuco_detection"), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(first.samples.at("confidence_gate_dropped"), std::vector<double>{3.0});

  timer.record("charuco_detection", 5.0);
  now = 116.0;
  EXPECT_TRUE(timer.maybe_flush(queue, "camera", "c0"));
  const auto second = received().value();
  EXPECT_EQ(second.samples.size(), 1u);  // the one-off stage is in no later batch
  EXPECT_TRUE(timer.samples().contains("confidence_gate_dropped"));  // but keeps its name

  // Only empty lists: nothing is sent.
  now = 122.0;
  // The timer still knows both stage names here, so this covers the case where the names remain
  // but their lists are empty.
  EXPECT_FALSE(timer.maybe_flush(queue, "camera", "c0"));
  EXPECT_FALSE(received());
}

TEST_F(PipelineStageTimerTest, AFullQueueDropsTheBatchSilently) {
  double now = 0.0;
  PipelineStageTimer timer("AggregatorNode-g", FLUSH_INTERVAL_SECONDS, [&] { return now; });
  // Room for one message, and nothing is read inside the loop, so the second batch finds the queue
  // full.
  auto queue = runtime::InterprocessQueue::create(1);
  test_helpers::LogCapture logs;
  for (int batch = 0; batch < 2; ++batch) {
    // The batches carry 10 and 11, so the value read back later shows which of them was kept.
    timer.record("loop_time", 10.0 + batch);
    now += 5.0;
    EXPECT_EQ(timer.maybe_flush(queue, "aggregator"), batch == 0);
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(PipelineTimingMessage::from_message(*queue.get_message(0.0)).samples.at("loop_time"),
            std::vector<double>{10.0});
  EXPECT_TRUE(timer.samples().at("loop_time").empty());  // the dropped batch is gone
}

TEST_F(PipelineStageTimerTest, TheReporterThreadLogsOnlyAfterNewMessagesAndStopsOnItsEvent) {
  auto queue = runtime::InterprocessQueue::create(100);
  test_helpers::LogCapture logs;
  PipelineTimingReporter reporter("grp", queue, 2, /*report_interval=*/0.3);
  reporter.start();
  // Assigning a new thread over a running one would terminate the process, so this call also
  // proves that start() returns early.
  reporter.start();  // once only
  ASSERT_TRUE(put_message_nowait(
      queue, timing("aggregator", "AggregatorNode-grp", std::nullopt, {{"loop_time", {33.0}}})));
  auto reports = [&] {
    int count = 0;
    for (const auto& line : logs.lines())
      count += line.find("Pipeline Timing Report — grp") != std::string::npos;
    return count;
  };
  // Polls for up to 2 s (40 × 50 ms) and goes on as soon as the report shows up, which keeps the
  // usual run short.
  for (int i = 0; i < 40 && reports() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports(), 1);
  // Longer than the 0.3 s interval and the 0.5 s limit of one queue wait, which gives the reporter
  // time to find a report due with no new data.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(reports(), 1);  // nothing new, no second report
  reporter.stop();
  // The time limit turns a reporter that fails to stop into a failed check here.
  EXPECT_TRUE(reporter.join(2.0));
}

}  // namespace
}  // namespace quiltra::processing
