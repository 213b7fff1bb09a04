/*
 * Plays a video as a function of the scene frame: render turns the frame number into a video
 * index, seek brings the decoder there, and the scaled picture is cached for further requests.
 * Decoding runs forward only, so an earlier index means opening the file again and decoding from
 * its start.
 */
#include "camera/camera/synthetic_video_scene.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <string_view>

#include "camera/camera/synthetic_board_scene.h"
#include "runtime/errors.h"

namespace quiltra::camera::synthetic_scene {

namespace {
constexpr std::string_view VIDEO_PREFIX = "video:";
}  // namespace

std::optional<std::filesystem::path> video_scene_requested() {
  const char* scene = std::getenv("QUILTRA_SYNTHETIC_SCENE");
  if (scene == nullptr) return std::nullopt;
  const std::string_view text(scene);
  if (!text.starts_with(VIDEO_PREFIX) || text.size() == VIDEO_PREFIX.size()) return std::nullopt;
  return std::filesystem::path(text.substr(VIDEO_PREFIX.size()));
}

VideoScene::VideoScene(std::filesystem::path file) : file_(std::move(file)) {
  reopen();
  video_fps_ = reader_->fps() > 0 ? reader_->fps() : 30.0;
  frame_count_ = std::max<std::int64_t>(reader_->frame_count(), 1);
  // Decoding the first frame here makes a file without frames fail in the constructor.
  seek(0);
}

void VideoScene::reopen() {
  reader_.reset();  // one decoder at a time
  reader_.emplace(VideoReader::open(file_));
  decoded_ = -1;
}

void VideoScene::seek(std::int64_t index) {
  if (index < decoded_) reopen();
  while (decoded_ < index) {
    // Frames on the way are stepped over, not converted.
    const bool read = decoded_ + 1 == index ? reader_->read(frame_) : reader_->grab();
    if (!read) {
      if (decoded_ < 0) throw RuntimeError(fmt::format("{} has no video frame", file_.string()));
      frame_count_ = decoded_ + 1;  // the end came before the header's count
      // If the header promised 100 frames and reading stops after 95, index 97 wraps to 2 and
      // decoding restarts.
      index %= frame_count_;
      reopen();
      continue;
    }
    ++decoded_;
  }
}

void VideoScene::render(std::int64_t scene_frame, double fps, cv::Size size, cv::Mat& image) {
  // Rounding down holds a picture until its successor is due: scene frame 7 at 30 fps of a 10 fps
  // video shows index 2.
  const auto shown = static_cast<std::int64_t>(std::floor(static_cast<double>(scene_frame) *
                                                          video_fps_ / std::max(fps, 1e-3))) %
                     frame_count_;
  if (shown != decoded_) seek(shown);
  // fitted_index_ starts at -1 and decoded_ is 0 after construction, so the first render fills the
  // cache.
  if (fitted_index_ != decoded_ || fitted_.size() != size) {
    fitted_.create(size, CV_8UC3);
    fitted_.setTo(cv::Scalar::all(0));
    // The smaller ratio fits both sides: 640x480 into 1280x720 scales by 1.5 to 960x720.
    const double scale = std::min(static_cast<double>(size.width) / frame_.cols,
                                  static_cast<double>(size.height) / frame_.rows);
    // Rounding could give an empty side or one past the image, which would make the rectangle
    // below invalid.
    const cv::Size inner(
        std::clamp(static_cast<int>(std::lround(frame_.cols * scale)), 1, size.width),
        std::clamp(static_cast<int>(std::lround(frame_.rows * scale)), 1, size.height));
    const cv::Rect where((size.width - inner.width) / 2, (size.height - inner.height) / 2,
                         inner.width, inner.height);
    // A view into fitted_: resize writes through it as long as size and type match.
    cv::Mat target = fitted_(where);
    cv::resize(frame_, target, inner, 0, 0, cv::INTER_LINEAR);
    fitted_index_ = decoded_;
  }
  fitted_.copyTo(image);
}

}  // namespace quiltra::camera::synthetic_scene
