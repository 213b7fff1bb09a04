/*
 * Turns phase and stage members into their text, converts progress records to and from JSON, and
 * carries a pipeline's stop into a running task. The records share one reader for text fields, so
 * a wrong type is reported under the field's own name. Stops are polled through the hooks of
 * TaskStopCheck; TaskStopToken runs a thread that turns this polling into a std::stop_token.
 */
#include "processing/pipeline/posthoc/pipeline_progress.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

// The member's number is the index, so each array below must list its texts in declaration order;
// a reordered enumeration would still compile and return wrong texts. at() throws
// std::out_of_range for a member without a text instead of reading past the end.
template <std::size_t N, class Enum>
std::string_view value_of(const std::array<std::string_view, N>& values, Enum member) {
  return values.at(static_cast<std::size_t>(member));
}

// An absent key leaves out untouched, which is how a record keeps its default. A JSON null counts
// as present and is not a string, so it throws.
void read_text(const nlohmann::ordered_json& json, std::string_view key, std::string& out) {
  auto found = json.find(key);
  if (found == json.end()) return;
  if (!found->is_string()) {
    throw ValueError(fmt::format(
        "PipelineProgressMessage.{}: Input should be a valid string, got {}", key, found->dump()));
  }
  out = found->get<std::string>();
}

}  // namespace

std::string_view to_string(VideoNodePhase phase) {
  static constexpr std::array<std::string_view, 4> values{"setting_up", "processing_images",
                                                          "complete", "failed"};
  return value_of(values, phase);
}
std::string_view to_string(AggregatorPhase phase) {
  static constexpr std::array<std::string_view, 3> values{"collecting_camera_output", "complete",
                                                          "failed"};
  return value_of(values, phase);
}
std::string_view to_string(MocapStage stage) {
  static constexpr std::array<std::string_view, 3> values{"building_recorders", "triangulating",
                                                          "exporting_blender"};
  return value_of(values, stage);
}
std::string_view to_string(CalibrationStage stage) {
  static constexpr std::array<std::string_view, 3> values{"validating_observations",
                                                          "running_solver", "saving_calibration"};
  return value_of(values, stage);
}
std::string_view to_string(PosthocPipelineType type) {
  static constexpr std::array<std::string_view, 3> values{"calibration", "mocap", "sync"};
  return value_of(values, type);
}
std::string_view to_string(SyncStage stage) {
  static constexpr std::array<std::string_view, 6> values{"probing",   "detecting_lag", "trimming",
                                                          "verifying", "complete",      "failed"};
  return value_of(values, stage);
}

nlohmann::ordered_json PipelineProgressMessage::to_json() const {
  return {{"message_type", message_type},           {"pipeline_id", pipeline_id},
          {"pipeline_type", pipeline_type},         {"phase", phase},
          {"progress_fraction", progress_fraction}, {"detail", detail},
          {"recording_name", recording_name},       {"recording_path", recording_path}};
}

PipelineProgressMessage PipelineProgressMessage::from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw ValueError("PipelineProgressMessage: expected an object");
  PipelineProgressMessage message;
  read_text(json, "message_type", message.message_type);
  read_text(json, "pipeline_id", message.pipeline_id);
  read_text(json, "pipeline_type", message.pipeline_type);
  read_text(json, "phase", message.phase);
  if (auto found = json.find("progress_fraction"); found != json.end()) {
    // An integer passes too and is read as a double: 1 becomes 1.0.
    if (!found->is_number()) {
      throw ValueError(fmt::format(
          "PipelineProgressMessage.progress_fraction: Input should be a valid number, got {}",
          found->dump()));
    }
    message.progress_fraction = found->get<double>();
  }
  read_text(json, "detail", message.detail);
  read_text(json, "recording_name", message.recording_name);
  read_text(json, "recording_path", message.recording_path);
  return message;
}

VideoNodeProgressMessage::VideoNodeProgressMessage(std::string_view pipeline_id,
                                                   std::string camera_id)
    : camera_id(std::move(camera_id)) {
  // The parameter hides the inherited field, hence this->. The camera_id parameter has already
  // been moved from, so the member is read instead.
  this->pipeline_id = fmt::format("{}:{}", pipeline_id, this->camera_id);
}

// Hides the base's to_json without overriding it: called through a PipelineProgressMessage
// reference, the record goes out without its camera_id.
nlohmann::ordered_json VideoNodeProgressMessage::to_json() const {
  auto json = PipelineProgressMessage::to_json();
  json["camera_id"] = camera_id;
  return json;
}

VideoNodeProgressMessage VideoNodeProgressMessage::from_json(const nlohmann::ordered_json& json) {
  VideoNodeProgressMessage message;
  // Only the base part is assigned. The id arrives already joined, so the two-argument constructor
  // would append the camera id a second time.
  static_cast<PipelineProgressMessage&>(message) = PipelineProgressMessage::from_json(json);
  read_text(json, "camera_id", message.camera_id);
  return message;
}

TaskProgressReporter TaskProgressReporter::noop() {
  // report() calls its callback unchecked, so an empty lambda is needed where a null function
  // would throw. The final-detail callback may stay null because set_final_detail() tests it.
  return TaskProgressReporter([](const std::string&, const std::string&, double) {});
}

void TaskStopCheck::throw_if_stopped() const {
  if (stop_requested()) throw TaskStopped();
}

void TaskStopCheck::claim_commit() const {
  throw_if_stopped();
  // Settles the race with a stop that arrives after the check above. Without this hook, that check
  // alone decides.
  if (hooks_.claim_commit && !hooks_.claim_commit()) throw TaskStopped();
}

// The watcher thread reads check by reference, so check must outlive this object. source_ is
// declared before watcher_: it exists before the thread starts and is destroyed only after the
// thread has been joined.
TaskStopToken::TaskStopToken(const TaskStopCheck& check)
    : watcher_([this, &check](std::stop_token own) {
        // own ends the watching, while source_ is what token holders see. The jthread's destructor
        // requests own's stop and joins, so destruction may wait out the current sleep.
        while (!own.stop_requested()) {
          if (check.stop_requested()) {
            source_.request_stop();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

}  // namespace quiltra::processing
