/*
 * Runs a tracker over video files, collects the observations in one store per video and saves each
 * store when the frames are done. process_folder gathers and sorts the files and hands them to
 * process_video_list, which treats each as a camera and advances them together frame by frame;
 * process_video does the same for a single file. The temporal state lives in these loops: each
 * tracker call receives the previous state and its result replaces it. Annotated videos are
 * written during the loop, stores only after it, so an exception while tracking leaves no store
 * saved by that call.
 */
#include "tracking/tools/batch_processing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <opencv2/videoio.hpp>

#include "camera/types/video_file.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/data_primitives/processing_timer.h"
#include "tracking/tracker/worker_pool.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& batch_processing_logger = runtime::get_logger("tracking.tools.batch_processing");

// A one-line console progress bar on standard error, redrawn when the percentage changes.
class ProgressBar {
 public:
  // A total of zero or less disables the bar, which also keeps update from dividing by zero.
  ProgressBar(bool enabled, std::string label, long total, std::string_view unit)
      : enabled_(enabled && total > 0), label_(std::move(label)), total_(total), unit_(unit) {}
  ~ProgressBar() {
    // The line is ended only if something was drawn, so later console output starts on a line of
    // its own.
    if (enabled_ && shown_ >= 0) std::fputc('\n', stderr);
  }
  void update(long done) {
    if (!enabled_) return;
    // The percentage is clamped to 100 because the bar below has a fixed width, while the printed
    // count is left as given.
    const int percent = static_cast<int>(100 * std::min(done, total_) / total_);
    if (percent == shown_) return;
    shown_ = percent;
    // Each of the 25 cells stands for 4 percent: 50% gives 12 filled cells and 13 blanks.
    const int filled = percent / 4;
    std::fprintf(stderr, "\r%s: %3d%%|%s%s| %ld/%ld %s", label_.c_str(), percent,
                 std::string(filled, '#').c_str(), std::string(25 - filled, ' ').c_str(), done,
                 total_, unit_.data());
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  std::string label_;
  long total_;
  // Printed through data(), so it must refer to null-terminated text that outlives the bar; the
  // callers here pass string literals.
  std::string_view unit_;
  // No percentage equals -1, so the first update draws even at 0%.
  int shown_ = -1;
};

cv::VideoWriter open_writer(const fs::path& path, double fps, cv::Size size) {
  // A bare file name has an empty parent path, in which case the current directory is used.
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
  if (!writer.isOpened())
    throw RuntimeError(fmt::format("Could not open video writer: {}", path.string()));
  return writer;
}

// Logs the path returned by save, not the one requested.
fs::path save_store(const DataStore& store, const fs::path& path, std::string_view fmt) {
  const auto written = store.save(path, fmt);
  batch_processing_logger.info("Saved {} frames → {}", store.observations.size(), written.string());
  return written;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Falls back to 30 when the reported rate is zero, negative or NaN, so video_timestamp_ms has a
// positive rate to divide by.
double video_frame_rate(const cv::VideoCapture& capture) {
  const double fps = capture.get(cv::CAP_PROP_FPS);
  return fps > 0 ? fps : 30.0;
}

// Computed from the frame number each time, so rounding does not add up over a long video. The
// fraction is cut off: at 30 fps frame 1 gives 33 and frame 45 gives 1500.
std::int64_t video_timestamp_ms(std::int64_t frame_number, double fps) {
  return static_cast<std::int64_t>(frame_number / fps * 1000.0);
}

// The annotator may be null as long as no annotated video is requested. The returned store has
// already been saved to output_dir.
DataStore process_video(Tracker& tracker, Annotator* annotator, const fs::path& input_path,
                        const fs::path& output_dir,
                        const std::optional<fs::path>& annotated_video_path, std::string_view fmt,
                        bool show_progress) {
  fs::create_directories(output_dir);
  cv::VideoCapture capture = camera::open_video_file(input_path);
  if (!capture.isOpened())
    throw RuntimeError(fmt::format("Could not open video: {}", input_path.string()));
  const long frame_count = static_cast<long>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  const double fps = video_frame_rate(capture);
  const cv::Size size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
  // Stays unopened unless annotation is requested, so isOpened in the loop also implies that the
  // annotator is not null.
  cv::VideoWriter writer;
  if (annotated_video_path) {
    if (annotator == nullptr)
      throw ValueError("annotator must be provided when annotated_video_path is set");
    writer = open_writer(*annotated_video_path, fps, size);
  }

  // The tracker's own temporal state is cleared as well as starting from an empty TrackerState, so
  // nothing carries over from an earlier video.
  tracker.reset_temporal_state();
  DataStore store;
  TrackerState state;
  {
    // Captures and writers release themselves also when the tracker fails.
    ProgressBar progress(show_progress, input_path.filename().string(), frame_count, "frames");
    cv::Mat frame;
    for (std::int64_t frame_number = 0; frame_number < frame_count; ++frame_number) {
      // The reported frame count is only an upper bound; if reading stops sooner, the frames
      // tracked so far are still saved.
      if (!capture.read(frame)) break;
      auto [observation, next_state] =
          tracker.process_image(frame, frame_number, state, video_timestamp_ms(frame_number, fps));
      state = std::move(next_state);
      // Annotation must come before the next line, which moves the observation into the store.
      if (writer.isOpened()) writer.write(annotator->annotate(frame, observation));
      store.add(std::move(observation));
      progress.update(frame_number + 1);
    }
  }
  capture.release();
  writer.release();
  // The name comes from the input's stem and the format: clip.mp4 with a format of abc is saved as
  // clip.abc.
  save_store(store, output_dir / (input_path.stem().string() + "." + std::string(fmt)), fmt);
  return store;
}

// Each video is one camera, identified by its file stem. A frame is tracked only when every camera
// delivered it, so processing ends with the shortest video.
OrderedMap<DataStore> process_video_list(Tracker& tracker, Annotator* annotator,
                                         const std::vector<fs::path>& video_paths,
                                         const fs::path& output_dir,
                                         const std::optional<fs::path>& annotated_video_dir,
                                         std::string_view fmt, bool show_progress, bool profile,
                                         std::string_view progress_label) {
  if (video_paths.empty()) throw ValueError("video_paths must not be empty");
  fs::create_directories(output_dir);
  tracker.reset_temporal_state();

  OrderedMap<cv::VideoCapture> captures;  // a later video with the same stem replaces the earlier
  for (const auto& path : video_paths) {
    const std::string camera_id = path.stem().string();
    captures.insert_or_assign(camera_id, camera::open_video_file(path));
    if (!captures.at(camera_id).isOpened()) {
      throw RuntimeError(
          fmt::format("Could not open video for camera '{}': {}", camera_id, path.string()));
    }
  }

  std::vector<std::string> counts_text;
  // The value -1 means that no count has been seen yet; afterwards this holds the smallest count.
  // Counts of 100, 90 and 95 leave 90 and set counts_differ.
  long frames_to_process = -1;
  bool counts_differ = false;
  for (auto& [camera_id, capture] : captures) {
    const long count = static_cast<long>(capture.get(cv::CAP_PROP_FRAME_COUNT));
    counts_text.push_back(fmt::format("'{}': {}", camera_id, count));
    counts_differ |= frames_to_process >= 0 && count != frames_to_process;
    frames_to_process = frames_to_process < 0 ? count : std::min(frames_to_process, count);
  }
  if (counts_differ) {
    batch_processing_logger.warning(
        "Camera videos have different frame counts: {{{}}} — processing to shortest",
        fmt::join(counts_text, ", "));
  }
  // The first camera's rate is used for the timestamps and for the annotated videos of all
  // cameras.
  const double fps = video_frame_rate(captures.begin()->second);

  OrderedMap<cv::VideoWriter> writers;
  if (annotated_video_dir) {
    if (annotator == nullptr)
      throw ValueError("annotator must be provided when annotated_video_dir is set");
    for (auto& [camera_id, capture] : captures) {
      const cv::Size size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                          static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
      writers.append_new(
          camera_id, open_writer(*annotated_video_dir / (camera_id + "_annotated.mp4"), fps, size));
    }
  }

  OrderedMap<DataStore> stores;
  OrderedMap<TrackerState> states;
  OrderedMap<cv::Mat> images;
  // The maps are filled in the order of captures. The read loop relies on this when it walks
  // images and captures side by side.
  for (const auto& [camera_id, capture] : captures) {
    stores.append_new(camera_id, {});
    states.append_new(camera_id, {});
    images.append_new(camera_id, {});
  }
  std::optional<ProcessingTimer> timer;
  if (profile) timer.emplace();
  const double start = ProcessingTimer::start();
  std::int64_t frame_number = 0;
  {
    ProgressBar progress(show_progress, std::string(progress_label), frames_to_process, "frames");
    // One worker per camera lets a frame of each be read at the same time. The tasks hold
    // references to captures and images, which are declared outside this block and so outlive the
    // pool.
    WorkerPool readers(captures.size());
    std::vector<std::future<bool>> reads;
    for (; frame_number < frames_to_process; ++frame_number) {
      const double read_start = ProcessingTimer::start();
      reads.clear();
      auto image = images.begin();
      for (auto& [camera_id, capture] : captures) {
        cv::Mat& target = (image++)->second;
        // Each task uses its own capture and its own image, so the parallel reads share no data.
        // The images are reused from frame to frame.
        reads.push_back(readers.submit([&capture, &target] { return capture.read(target); }));
      }
      bool all_read = true;
      auto camera = captures.begin();
      // Every result is collected even after one camera has failed, so no read is still filling an
      // image when the loop is left, and each exhausted camera gets its own warning.
      for (auto& read : reads) {
        if (!read.get()) {
          batch_processing_logger.warning("Camera '{}' ran out of frames at frame {}",
                                          camera->first, frame_number);
          all_read = false;
        }
        ++camera;
      }
      if (timer) timer->stop("frame_read", read_start);
      // Leaving before the increment keeps frame_number equal to the number of frames fully
      // processed, which the timing report uses.
      if (!all_read) break;

      auto [observations, next_states] =
          tracker.process_batch(images, frame_number, states, video_timestamp_ms(frame_number, fps),
                                timer ? &*timer : nullptr);
      // The states of all cameras are replaced together and feed the next batch.
      states = std::move(next_states);
      for (auto& [camera_id, observation] : observations) {
        if (!writers.empty())
          writers.at(camera_id).write(annotator->annotate(images.at(camera_id), observation));
        // The observation is moved away here, so it must already have been drawn.
        stores.at(camera_id).add(std::move(observation));
      }
      progress.update(frame_number + 1);
    }
  }
  for (auto& [camera_id, capture] : captures) capture.release();
  for (auto& [camera_id, writer] : writers) writer.release();
  // Without a processed frame there is nothing to average over, so the report is skipped.
  if (timer && frame_number > 0) {
    std::fputs(timer
                   ->report(ProcessingTimer::start() - start, frame_number,
                            static_cast<long>(captures.size()))
                   .c_str(),
               stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  for (const auto& [camera_id, store] : stores) {
    save_store(store, output_dir / (camera_id + "." + std::string(fmt)), fmt);
  }
  return stores;
}

// Looks only at the files directly inside the folder. A path that is not a directory ends in the
// same exception as a folder without videos. The folder's name becomes the progress label.
OrderedMap<DataStore> process_folder(Tracker& tracker, Annotator* annotator,
                                     const fs::path& video_dir, const fs::path& output_dir,
                                     const std::optional<fs::path>& annotated_video_dir,
                                     std::string_view fmt, bool show_progress, bool profile) {
  std::vector<fs::path> videos;
  if (fs::is_directory(video_dir)) {
    for (const auto& entry : fs::directory_iterator(video_dir)) {
      // Lowering the extension lets a file ending in .MP4 be compared as .mp4.
      const auto extension = lower(entry.path().extension().string());
      if (entry.is_regular_file() && std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(),
                                               extension) != VIDEO_EXTENSIONS.end()) {
        videos.push_back(entry.path());
      }
    }
  }
  if (videos.empty())
    throw FileNotFoundError(fmt::format("No video files found in {}", video_dir.string()));
  // Directory iteration has no specified order. Sorting makes the camera order repeatable, and
  // with it the camera whose frame rate is used and which of two files with the same stem is kept.
  std::sort(videos.begin(), videos.end());
  return process_video_list(tracker, annotator, videos, output_dir, annotated_video_dir, fmt,
                            show_progress, profile, video_dir.filename().string());
}

}  // namespace quiltra::tracking
