/*
 * Turns camera settings into JSON and back, checks them, and derives the shape, file extension and
 * log text that follow from them. On reading, nlohmann's get<CameraConfig>() lands in from_json,
 * which passes known keys through the read_ helpers and then runs validate().
 * camera_configs_from_json does this for each entry of a group and hands the result to
 * validate_camera_configs, which checks the cameras against each other.
 * validate_requested_camera_configs is a separate step that loading does not run, so a caller has
 * to ask for it. Refused settings raise ValueError, or TypeError where the group or one of its
 * entries is not a JSON object.
 */
#include "camera/types/camera_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::camera {

namespace {

// The Python type name of a JSON value, as the messages of the settings checks show it.
std::string json_type_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "dict";
    case nlohmann::ordered_json::value_t::array:
      return "list";
    case nlohmann::ordered_json::value_t::string:
      return "str";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    // nlohmann stores non-negative parsed integers as unsigned and negative ones as signed; both
    // read as "int" in a message.
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "int";
    case nlohmann::ordered_json::value_t::number_float:
      return "float";
    case nlohmann::ordered_json::value_t::null:
      return "NoneType";
    // Reached by the binary and discarded kinds of value.
    default:
      return "object";
  }
}

// Builds a message in the style of a validation report, e.g. for exposure 1.5: "Input should be a
// valid integer [input_value=1.5, input_type=float]". It must stay [[noreturn]]: the read_ helpers
// end in a call to it and have no return after it.
[[noreturn]] void field_error(std::string_view model, std::string_view field,
                              std::string_view expected, const nlohmann::ordered_json& value) {
  throw ValueError(fmt::format(
      "1 validation error for {}\n{}\n  Input should be {} [input_value={}, input_type={}]", model,
      field, expected, value.dump(), json_type_name(value)));
}

// Accepts a JSON integer, or a float with no fractional part: -6.0 gives -6, while 1.5 is refused.
// Booleans are not numbers to nlohmann, so true is refused as well.
int read_int(std::string_view model, std::string_view field, const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    // Read at 64 bits so that a number such as 3000000000 is compared with the int limits before
    // it is narrowed, instead of wrapping first.
    const auto number = value.get<std::int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<int>(number);
  } else if (value.is_number_float()) {
    // The range has to be tested before the cast, because converting a double that does not fit
    // into an int is undefined behaviour.
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::trunc(number) && number >= INT32_MIN &&
        number <= INT32_MAX) {
      return static_cast<int>(number);
    }
  }
  field_error(model, field, "a valid integer", value);
}

// Integers are welcome here, so a framerate of 30 becomes 30.0. There is no range check; the
// default of -1.0 has to pass too.
double read_double(std::string_view model, std::string_view field,
                   const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  field_error(model, field, "a valid number", value);
}

std::string read_string(std::string_view model, std::string_view field,
                        const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  field_error(model, field, "a valid string", value);
}

// Strict about the type: 0, 1 and "true" are refused, not converted.
bool read_bool(std::string_view model, std::string_view field,
               const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  field_error(model, field, "a valid boolean", value);
}

std::string_view rotation_name(RotationTypes rotation) {
  switch (rotation) {
    case RotationTypes::NO_ROTATION:
      return "NO_ROTATION";
    case RotationTypes::CLOCKWISE_90:
      return "CLOCKWISE_90";
    case RotationTypes::ROTATE_180:
      return "ROTATE_180";
    case RotationTypes::COUNTERCLOCKWISE_90:
      return "COUNTERCLOCKWISE_90";
  }
  // An enum with a fixed underlying type can hold any int, so a value cast from elsewhere may
  // match no case above.
  return "UNKNOWN_ROTATION";
}

}  // namespace

std::string ImageResolution::to_string() const { return fmt::format("({}x{})", height, width); }

// The bounds are the lowest and highest RotationTypes codes, which have no gaps. A new code needs
// this range, the one in from_json and the switch in rotation_name changed together.
std::string rotation_int_to_name(int code) {
  if (code < -1 || code > 2) return "UNKNOWN_ROTATION";
  return std::string(rotation_name(static_cast<RotationTypes>(code)));
}

std::string_view to_string(OrientationTypes orientation) {
  switch (orientation) {
    case OrientationTypes::LANDSCAPE:
      return "LANDSCAPE";
    case OrientationTypes::PORTRAIT:
      return "PORTRAIT";
    case OrientationTypes::SQUARE:
      return "SQUARE";
  }
  return "";
}

// Compares against explicit ASCII ranges, so the result does not depend on the locale. Length is
// counted in bytes, and the bytes of a non-ASCII letter such as "é" fall outside every range.
bool is_valid_camera_id(std::string_view camera_id) {
  if (camera_id.empty() || camera_id.size() > 16) return false;
  return std::all_of(camera_id.begin(), camera_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void check_camera_id(std::string_view camera_id) {
  if (!is_valid_camera_id(camera_id)) {
    throw ValueError(
        fmt::format("Invalid camera_id '{}': a camera id must be 1 to 16 characters, each a "
                    "letter, a digit, '_' or '-'.",
                    camera_id));
  }
}

// The id is checked first, so a refused id leaves the name as it was. The name is replaced
// whenever it equals the default text, even if the caller typed it. Once it is "Camera-a1b2" it no
// longer matches, so a later call after an id change keeps the old name.
CameraConfig& CameraConfig::validate() {
  check_camera_id(camera_id);
  if (camera_name == DEFAULT_CAMERA_NAME) camera_name = "Camera-" + camera_id;
  return *this;
}

OrientationTypes CameraConfig::orientation() const {
  // Tested before the rotation because turning a square frame changes nothing: 720x720 stays
  // SQUARE under a quarter turn.
  if (resolution.width == resolution.height) return OrientationTypes::SQUARE;
  if (rotation == RotationTypes::NO_ROTATION || rotation == RotationTypes::ROTATE_180) {
    return OrientationTypes::LANDSCAPE;
  }
  return OrientationTypes::PORTRAIT;
}

// PORTRAIT comes from orientation() for a quarter turn of a non-square frame, which is when height
// and width trade places. A 720x1280 frame turned clockwise gives {1280, 720, 3}; with one channel
// it would be {1280, 720}.
std::vector<int> CameraConfig::image_shape() const {
  std::vector<int> shape;
  if (orientation() == OrientationTypes::PORTRAIT) {
    shape = {resolution.width, resolution.height};
  } else {
    shape = {resolution.height, resolution.width};
  }
  if (color_channels != 1) shape.push_back(color_channels);
  return shape;
}

// Works on the configured size before rotation, so 720x1280 gives 1.778 even when image_shape()
// reports the sides swapped.
double CameraConfig::aspect_ratio() const {
  return static_cast<double>(resolution.width) / static_cast<double>(resolution.height);
}

// The token must match exactly, including case, which is why the table lists both "mp4v" and
// "MP4V".
std::string CameraConfig::video_file_extension() const {
  for (const auto& [token, extension] : FOURCC_TO_EXTENSION) {
    if (token == writer_fourcc) return std::string(extension);
  }
  throw ValueError(fmt::format("Unrecognized writer_fourcc '{}' — not found in FOURCC_TO_EXTENSION",
                               writer_fourcc));
}

std::string CameraConfig::to_string() const {
  std::string text = "BASE CONFIG:\n";
  auto line = [&text](std::string_view name, std::string_view type, const std::string& value) {
    text += fmt::format("\t{} ({}): {}\n", name, type, value);
  };
  line("camera_id", "str", camera_id);
  line("camera_index", "int", std::to_string(camera_index));
  line("camera_name", "str", camera_name);
  line("use_this_camera", "bool", use_this_camera ? "True" : "False");
  line("resolution", "ImageResolution", resolution.to_string());
  line("color_channels", "int", std::to_string(color_channels));
  line("pixel_format", "str", pixel_format);
  line("exposure_mode", "str", exposure_mode);
  line("exposure", "int", std::to_string(exposure));
  line("framerate", "float", fmt::format("{}", framerate));
  line("rotation", "RotationTypes", std::string(rotation_name(rotation)));
  line("capture_fourcc", "str", capture_fourcc);
  line("writer_fourcc", "str", writer_fourcc);
  std::string shape;
  // The separator is chosen while shape still holds the earlier sizes, so the first number gets
  // none: "720, 1280, 3".
  for (const int size : image_shape()) shape += (shape.empty() ? "" : ", ") + std::to_string(size);
  // Counts one byte per channel: 1280 * 720 * 3 / 1024 = 2700 KB. The cast on the first factor
  // makes the whole product a double, so large sizes cannot overflow int.
  const double kilobytes =
      static_cast<double>(resolution.width) * resolution.height * color_channels / 1024.0;
  text += "COMPUTED:\n";
  text += fmt::format("\taspect_ratio(w/h): {:.3f}\n", aspect_ratio());
  // The namespace is needed because the member to_string() hides the free function of that name
  // inside this class.
  text += fmt::format("\torientation: {}\n", camera::to_string(orientation()));
  text += fmt::format("\timage_shape: ({})\n", shape);
  text += fmt::format("\timage_size: {:.3f} KB", kilobytes);
  return text;
}

void to_json(nlohmann::ordered_json& json, const ImageResolution& resolution) {
  json = nlohmann::ordered_json{{"height", resolution.height}, {"width", resolution.width}};
}

// Both sizes are required here, unlike the fields of CameraConfig, which fall back to defaults.
// Presence is tested before at(), so a missing side is reported as a ValueError instead of
// nlohmann's own exception.
void from_json(const nlohmann::ordered_json& json, ImageResolution& resolution) {
  if (!json.is_object()) field_error("ImageResolution", "resolution", "a valid dictionary", json);
  for (const char* field : {"height", "width"}) {
    if (!json.contains(field)) {
      throw ValueError(
          fmt::format("1 validation error for ImageResolution\n{}\n  Field required", field));
    }
  }
  resolution.height = read_int("ImageResolution", "height", json.at("height"));
  resolution.width = read_int("ImageResolution", "width", json.at("width"));
}

// The order of this list is the key order of the output, because ordered_json keeps insertion
// order. A new field has to be added here and in the key chain of from_json, or it is lost on a
// round trip.
void to_json(nlohmann::ordered_json& json, const CameraConfig& config) {
  json = nlohmann::ordered_json{
      {"camera_id", config.camera_id},
      {"camera_index", config.camera_index},
      {"camera_name", config.camera_name},
      {"use_this_camera", config.use_this_camera},
      {"resolution", config.resolution},
      {"color_channels", config.color_channels},
      {"pixel_format", config.pixel_format},
      {"exposure_mode", config.exposure_mode},
      {"exposure", config.exposure},
      {"framerate", config.framerate},
      {"rotation", static_cast<int>(config.rotation)},
      {"capture_fourcc", config.capture_fourcc},
      {"writer_fourcc", config.writer_fourcc},
  };
}

void from_json(const nlohmann::ordered_json& json, CameraConfig& config) {
  constexpr std::string_view model = "CameraConfig";
  if (!json.is_object()) field_error(model, "camera_config", "a valid dictionary", json);
  // Fields are collected in a local that starts from the defaults, so missing keys keep them and a
  // field that throws halfway leaves config untouched.
  CameraConfig parsed;
  for (const auto& [key, value] : json.items()) {
    if (key == "camera_id")
      parsed.camera_id = read_string(model, key, value);
    else if (key == "camera_index")
      parsed.camera_index = read_int(model, key, value);
    else if (key == "camera_name")
      parsed.camera_name = read_string(model, key, value);
    else if (key == "use_this_camera")
      parsed.use_this_camera = read_bool(model, key, value);
    else if (key == "resolution")
      from_json(value, parsed.resolution);
    else if (key == "color_channels")
      parsed.color_channels = read_int(model, key, value);
    else if (key == "pixel_format")
      parsed.pixel_format = read_string(model, key, value);
    else if (key == "exposure_mode")
      parsed.exposure_mode = read_string(model, key, value);
    else if (key == "exposure")
      parsed.exposure = read_int(model, key, value);
    else if (key == "framerate")
      parsed.framerate = read_double(model, key, value);
    else if (key == "rotation") {
      const int code = read_int(model, key, value);
      // Checked before the cast so that parsed.rotation only takes a named code.
      if (code < -1 || code > 2) field_error(model, key, "-1, 0, 1 or 2", value);
      parsed.rotation = static_cast<RotationTypes>(code);
    } else if (key == "capture_fourcc")
      parsed.capture_fourcc = read_string(model, key, value);
    else if (key == "writer_fourcc")
      parsed.writer_fourcc = read_string(model, key, value);
  }
  // validate() returns an lvalue reference, so the move is what avoids copying the strings of
  // parsed.
  config = std::move(parsed.validate());
}

// Runs in two stages: each entry's id is checked in group order, then the indexes of the whole
// group. An id fault is therefore reported ahead of a shared index. Cameras with use_this_camera
// off take part in both.
void validate_camera_configs(const CameraConfigs& camera_configs) {
  std::map<int, int> index_counts;
  for (const auto& [camera_id, config] : camera_configs) {
    // Checking the key is enough for both ids, since the next test demands that config.camera_id
    // equals it.
    check_camera_id(camera_id);
    if (camera_id != config.camera_id) {
      throw ValueError(fmt::format("Camera ID mismatch: {} does not match config's camera_id {}.",
                                   camera_id, config.camera_id));
    }
    ++index_counts[config.camera_index];
  }
  const bool duplicate = std::any_of(index_counts.begin(), index_counts.end(),
                                     [](const auto& entry) { return entry.second > 1; });
  if (duplicate) {
    std::string listing;
    // Lists every camera, not just the clashing ones, in group order: "'cam1': 0, 'cam2': 0". The
    // tripled braces in the format below print one literal pair around it.
    for (const auto& [camera_id, config] : camera_configs) {
      listing +=
          fmt::format("{}'{}': {}", listing.empty() ? "" : ", ", camera_id, config.camera_index);
    }
    throw ValueError(fmt::format(
        "Camera indexes must be unique across all camera configurations, received: {{{}}}",
        listing));
  }
}

// Stops at the first failing camera, testing writer, capture code and channels in that order.
void validate_requested_camera_configs(const CameraConfigs& camera_configs) {
  for (const auto& [camera_id, config] : camera_configs) {
    const bool known_writer =
        std::any_of(FOURCC_TO_EXTENSION.begin(), FOURCC_TO_EXTENSION.end(),
                    [&](const auto& entry) { return entry.first == config.writer_fourcc; });
    if (!known_writer) {
      std::string known;
      for (const auto& [token, extension] : FOURCC_TO_EXTENSION) {
        known += fmt::format("{}'{}'", known.empty() ? "" : ", ", token);
      }
      throw ValueError(fmt::format("Camera {}: unknown writer_fourcc '{}' - use one of {}",
                                   camera_id, config.writer_fourcc, known));
    }
    // Looks at the length alone; whether a four-character code means anything to a device is not
    // decided here.
    if (!config.capture_fourcc.empty() && config.capture_fourcc.size() != 4) {
      throw ValueError(
          fmt::format("Camera {}: capture_fourcc must be empty or exactly 4 characters, got '{}'",
                      camera_id, config.capture_fourcc));
    }
    if (config.color_channels != DEFAULT_IMAGE_CHANNELS) {
      throw ValueError(fmt::format(
          "Camera {}: color_channels must be {} (cameras deliver colour images), got {}", camera_id,
          DEFAULT_IMAGE_CHANNELS, config.color_channels));
    }
  }
}

// An entry's own camera_id is not filled in from its key. Entry "cam1" without one parses as "000"
// and then fails the mismatch check. Likewise, two entries without camera_index both get 0 and
// clash.
CameraConfigs camera_configs_from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) {
    throw TypeError(
        fmt::format("camera_configs must be a dictionary, got {} instead.", json_type_name(json)));
  }
  CameraConfigs configs;
  for (const auto& [camera_id, value] : json.items()) {
    // Tested ahead of get(), whose from_json would report the same mistake as a ValueError about a
    // field.
    if (!value.is_object()) {
      throw TypeError(
          fmt::format("Camera config for {} must be an instance of CameraConfig, got {} instead.",
                      camera_id, json_type_name(value)));
    }
    configs.try_emplace(camera_id, value.get<CameraConfig>());
  }
  validate_camera_configs(configs);
  return configs;
}

nlohmann::ordered_json camera_configs_to_json(const CameraConfigs& camera_configs) {
  // Starts as an explicit object so that an empty group is written as {} and not null.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [camera_id, config] : camera_configs) json[camera_id] = config;
  return json;
}

}  // namespace quiltra::camera
