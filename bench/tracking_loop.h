#pragma once
// The bare work of one recorded-video worker on a ChArUco video, in the calling thread: decode ->
// process_image -> draw onto the frame -> encode the annotated copy (H.264), or, given the
// observations of every frame (the live cache), decode -> draw them -> encode. The baseline the
// benchmarks hold the pipeline's workers against.

#include <filesystem>
#include <vector>

#include "bench/bench_clock.h"
#include "camera/types/video_reader.h"
#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/video_node.h"
#include "processing/tracking/tracker_factory.h"

namespace quiltra::bench {

struct TrackingLoopResult {
  double seconds = 0.0;  // tracker built, every frame written, files closed
  std::vector<tracking::Observation> observations;  // one per frame, when tracked
};

inline TrackingLoopResult tracking_loop(
    const std::filesystem::path& video, const std::filesystem::path& annotated_output,
    const tracking::CharucoBoardDefinition& board,
    const std::vector<tracking::Observation>* cached = nullptr) {
  using namespace quiltra::processing;
  TrackingLoopResult result;
  const auto start = Clock::now();
  auto tracker = build_charuco_tracker(board).first;
  auto annotator = build_video_node_annotator(
      {.kind = VideoNodeDetector::Kind::CHARUCO, .board = board, .model_name = {}});
  auto capture = camera::VideoReader::open(video);
  auto writer = open_video_writer(annotated_output, "avc1", capture.fps(),
                                  {capture.width(), capture.height()});
  tracking::TrackerState state;
  cv::Mat frame;
  for (std::int64_t n = 0; capture.read(frame); ++n) {
    if (cached != nullptr) {
      annotator->draw(frame, cached->at(static_cast<std::size_t>(n)));
      writer->write(frame);
      continue;
    }
    auto [observation, next] = tracker->process_image(frame, n, state);
    state = std::move(next);
    annotator->draw(frame, observation);
    writer->write(frame);
    result.observations.push_back(std::move(observation));
  }
  writer->release();
  tracker->close();
  result.seconds = seconds_since(start);
  return result;
}

}  // namespace quiltra::bench
