#pragma once
// Settings of one camera and of a camera group (camera id -> settings, in group order).
// JSON form: snake_case keys in field order; unknown keys ignored; missing keys take defaults.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/types/keyed_list.h"
#include "runtime/types/ids.h"

namespace quiltra::camera {

struct ImageResolution {
  int height = 0;
  int width = 0;

  bool operator==(const ImageResolution&) const = default;
  std::string to_string() const;  // "(720x1280)"
};

// Codes are OpenCV's rotate codes, so a reader can hand them to cv::rotate.
enum class RotationTypes : int {
  NO_ROTATION = -1,
  CLOCKWISE_90 = 0,
  ROTATE_180 = 1,
  COUNTERCLOCKWISE_90 = 2,
};
std::string rotation_int_to_name(int code);  // "UNKNOWN_ROTATION" for other codes

// Names are the values of CameraConfig::exposure_mode; numbers are auto-exposure property values
// used by the exposure search.
namespace ExposureModes {
inline constexpr std::string_view AUTO = "AUTO";
inline constexpr std::string_view MANUAL = "MANUAL";
inline constexpr std::string_view RECOMMEND = "RECOMMEND";
inline constexpr double AUTO_VALUE = 0.75;
inline constexpr double MANUAL_VALUE = 0.25;
inline constexpr double RECOMMEND_VALUE = -1;
}  // namespace ExposureModes

enum class OrientationTypes { LANDSCAPE, PORTRAIT, SQUARE };
std::string_view to_string(OrientationTypes orientation);

inline constexpr int DEFAULT_IMAGE_HEIGHT = 720;
inline constexpr int DEFAULT_IMAGE_WIDTH = 1280;
inline constexpr int DEFAULT_IMAGE_CHANNELS = 3;
inline constexpr int DEFAULT_CAMERA_INDEX = 0;
inline constexpr std::string_view DEFAULT_CAMERA_ID = "000";
inline constexpr std::string_view DEFAULT_CAMERA_NAME = "Default Camera";
inline constexpr ImageResolution DEFAULT_RESOLUTION{DEFAULT_IMAGE_HEIGHT, DEFAULT_IMAGE_WIDTH};
inline constexpr std::string_view DEFAULT_EXPOSURE_MODE = ExposureModes::MANUAL;
inline constexpr int DEFAULT_EXPOSURE = -7;
inline constexpr double DEFAULT_FRAMERATE = -1.0;
inline constexpr RotationTypes DEFAULT_ROTATION = RotationTypes::NO_ROTATION;
inline constexpr std::string_view DEFAULT_CAPTURE_FOURCC = "MJPG";
inline constexpr std::string_view DEFAULT_WRITER_FOURCC = "X264";
inline constexpr std::string_view FFMPEG_H264_FOURCC = "X264_FFMPEG";

// Writer FourCC token -> video file extension (no dot), in table order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> FOURCC_TO_EXTENSION{{
    {"X264_FFMPEG", "mp4"},
    {"X264", "mp4"},
    {"H264", "mp4"},
    {"avc1", "mp4"},
    {"mp4v", "mp4"},
    {"MP4V", "mp4"},
    {"XVID", "avi"},
    {"DIVX", "avi"},
    {"MJPG", "avi"},
}};

// Camera ids become parts of file names: 1 to 16 letters, digits, '_' or '-'.
bool is_valid_camera_id(std::string_view camera_id);
// Throws ValueError naming the id when it is not valid.
void check_camera_id(std::string_view camera_id);

struct CameraConfig {
  runtime::CameraIdString camera_id{DEFAULT_CAMERA_ID};
  runtime::CameraIndexInt camera_index = DEFAULT_CAMERA_INDEX;
  runtime::CameraNameString camera_name{DEFAULT_CAMERA_NAME};
  bool use_this_camera = true;
  ImageResolution resolution = DEFAULT_RESOLUTION;
  int color_channels = DEFAULT_IMAGE_CHANNELS;
  std::string pixel_format = "RGB";
  std::string exposure_mode{DEFAULT_EXPOSURE_MODE};
  int exposure = DEFAULT_EXPOSURE;
  double framerate = DEFAULT_FRAMERATE;
  RotationTypes rotation = DEFAULT_ROTATION;
  std::string capture_fourcc{DEFAULT_CAPTURE_FOURCC};
  std::string writer_fourcc{DEFAULT_WRITER_FOURCC};

  // The model's validation, run after the fields are set: checks the id and replaces the default
  // name by "Camera-{camera_id}". Returns *this for chaining.
  CameraConfig& validate();

  OrientationTypes orientation() const;
  // (height, width[, channels]) after rotation; the channel count is left out for one channel.
  std::vector<int> image_shape() const;
  double aspect_ratio() const;
  // Throws ValueError for a writer_fourcc missing from FOURCC_TO_EXTENSION.
  std::string video_file_extension() const;
  std::string to_string() const;  // multi-line text form for log lines

  bool operator==(const CameraConfig&) const = default;
};

void to_json(nlohmann::ordered_json& json, const ImageResolution& resolution);
void from_json(const nlohmann::ordered_json& json, ImageResolution& resolution);
void to_json(nlohmann::ordered_json& json, const CameraConfig& config);
// Parses and validates; a field of the wrong type or an invalid id throws ValueError.
void from_json(const nlohmann::ordered_json& json, CameraConfig& config);

// Camera id -> settings; its order is the camera order of the group everywhere.
using CameraConfigs = KeyedList<CameraConfig>;

// Checks the id rule of every camera, key == camera_id and unique device indexes.
void validate_camera_configs(const CameraConfigs& camera_configs);
// What a capture worker and its recorder can honour, checked before a request changes anything:
// a writer_fourcc of FOURCC_TO_EXTENSION, a capture_fourcc empty or of four characters, and
// three colour channels (cameras deliver colour images). ValueError naming the camera and field.
void validate_requested_camera_configs(const CameraConfigs& camera_configs);
// From a JSON object (TypeError for a non-object map or entry), then validate_camera_configs.
CameraConfigs camera_configs_from_json(const nlohmann::ordered_json& json);
nlohmann::ordered_json camera_configs_to_json(const CameraConfigs& camera_configs);

}  // namespace quiltra::camera
