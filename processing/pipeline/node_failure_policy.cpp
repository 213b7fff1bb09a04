/*
 * Runs a node's or job's body and turns a failure that escapes it into the reaction its kind
 * needs. The recorder, recorded-video and job helpers go through run_catching, which logs the
 * failure and passes its text to a callback; that callback does the reporting and raises any flag.
 * The live helper has its own handlers because it must throw most failures on to the worker.
 */
#include "processing/pipeline/node_failure_policy.h"

#include <fmt/format.h>

#include "processing/pubsub/pubsub_topic.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& node_failure_policy_logger = runtime::get_logger("processing.pipeline.node_failure_policy");

// Runs `body`; a failure is logged with its trace and handed to `on_failure` with its detail.
// Returns whether the body failed.
bool run_catching(const std::function<void()>& body, std::string_view log_text,
                  const std::function<void(const std::string&)>& on_failure) {
  try {
    body();
    return false;
  } catch (const std::exception& error) {
    node_failure_policy_logger.exception(
        "{}", log_text.empty() ? failure_detail(error) : std::string(log_text));
    // Runs outside the try block, so an exception thrown by the callback escapes to the caller;
    // the recorder helper therefore wraps its own callback's work in a second run_catching.
    on_failure(failure_detail(error));
  } catch (...) {
    node_failure_policy_logger.exception(
        "{}", log_text.empty() ? "unknown failure" : std::string(log_text));
    on_failure("Exception: unknown failure");
  }
  return true;
}

}  // namespace

// The exception's kind comes first: FileNotFoundError("no video") gives "FileNotFoundError: no
// video".
std::string failure_detail(const std::exception& error) {
  return fmt::format("{}: {}", exception_kind_name(error), error.what());
}

void run_live_node_body(const PipelineIPC& ipc, std::string_view node_name,
                        const std::function<void()>& body) {
  try {
    body();
  } catch (const MessageTooLargeError& error) {
    // Caught ahead of std::exception so that the global flag stays clear, and not thrown on, so
    // that the worker ends normally.
    end_live_pipeline(ipc, fmt::format("{} ends its pipeline: {}", node_name, error.what()));
  } catch (const std::exception& error) {
    node_failure_policy_logger.exception("Exception in {}: {}", node_name, error.what());
    ipc.kill_everything();
    // Both flags are already raised when the failure leaves for the worker.
    throw;
  } catch (...) {
    node_failure_policy_logger.exception("Exception in {}: unknown failure", node_name);
    ipc.kill_everything();
    throw;
  }
}

void end_live_pipeline(const PipelineIPC& ipc, std::string_view message) {
  node_failure_policy_logger.error("{}", message);
  ipc.shutdown_pipeline();
}

void run_recorder_node_body(std::string_view node_name, const std::function<void()>& body,
                            const std::function<void()>& on_crash) {
  run_catching(body, fmt::format("{} crashed", node_name), [&](const std::string&) {
    if (!on_crash) return;
    run_catching(on_crash, fmt::format("{} could not save its buffer", node_name),
                 [](const std::string&) {});
  });
}

void run_posthoc_node_body(const PipelineIPC& ipc, const std::function<void()>& body,
                           const std::function<void(const std::string& detail)>& report_failure) {
  run_catching(body, "", [&](const std::string& detail) {
    report_failure(detail);
    ipc.shutdown_pipeline();
  });
}

void run_job_body(const std::function<void()>& body,
                  const std::function<void(const std::string& detail)>& report_failure) {
  run_catching(body, "", report_failure);
}

}  // namespace quiltra::processing
