#pragma once
// Setting up a process's logging, the process-wide log queue every process writes its records to,
// and the main process's consumer thread that drains it into the log file and the front end's
// queue.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "runtime/ipc/bounded_queue.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/logs/logger.h"

namespace quiltra::runtime {

// Loggers of outside components and the lowest level each may pass.
const std::map<std::string, LogLevels>& DEFAULT_NOISY_PACKAGES();

// Records (as LogRecordModel maps) for the websocket's log relay; the consumer thread fills it.
BoundedQueue<nlohmann::ordered_json>& FRONTEND_LOG_QUEUE();

// Sets up this process's logging; calling it again replaces the handlers.
// - ws_queue: the queue to send records to. Without one, the main process creates the process-wide
//   log queue (once) and uses it; any other process sets up no handlers at all.
// - log_file_path: the file of the file handler; without one, the facility's default log file.
// - suppress_packages: levels of outside loggers (default DEFAULT_NOISY_PACKAGES()).
void configure_logging(
    LogLevels level, std::shared_ptr<InterprocessQueue> ws_queue = nullptr,
    std::optional<std::filesystem::path> log_file_path = std::nullopt,
    std::optional<std::map<std::string, LogLevels>> suppress_packages = std::nullopt,
    bool use_websocket = true, bool use_file_handler = true);

// The process-wide log queue (1000 records), created on the first call.
std::shared_ptr<InterprocessQueue> create_websocket_log_queue();
// ValueError "Websocket log queue not created yet" before it exists.
std::shared_ptr<InterprocessQueue> get_websocket_log_queue();

// The "LogQueueConsumer" thread of the main process. Starting a running consumer does nothing;
// stopping waits at most 1 s for it.
void start_log_queue_consumer();
void stop_log_queue_consumer();

// The facility's own default log file: "logs" in $TAMSELLOGS_LOG_DIR, or in ~/tamsellogs_data;
// the folder is created.
std::filesystem::path default_log_file_path();

}  // namespace quiltra::runtime
