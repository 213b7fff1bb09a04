#include "runtime/logs/logging_config.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/process_identity.h"
#include "runtime/system/default_paths.h"

namespace quiltra::runtime {
namespace {

using Json = nlohmann::ordered_json;

// Process-wide state of the facility. Immortal, like the loggers: threads may log during exit.
struct LoggingSetup {
  std::mutex mutex;
  std::shared_ptr<InterprocessQueue> websocket_log_queue;
  bool exit_hook_registered = false;

  std::mutex consumer_mutex;
  std::condition_variable consumer_done;
  std::atomic<bool> consumer_stop{false};
  bool consumer_running = false;
};

LoggingSetup& setup() {
  static auto* state = new LoggingSetup();
  return *state;
}

// At the main process's exit: the log queue's name goes with the process that made it (the
// mapping stays, so threads that still log do not fault).
void cleanup_log_queue() {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  if (s.websocket_log_queue) s.websocket_log_queue->unlink();
}

void consume_log_queue() {
  set_current_thread_name("LogQueueConsumer");
  auto& s = setup();
  const std::int64_t own_pid = ::getpid();
  std::shared_ptr<InterprocessQueue> queue;
  try {
    queue = get_websocket_log_queue();
  } catch (const ValueError&) {
  }
  while (queue && !s.consumer_stop.load()) {
    std::optional<Json> entry;
    try {
      entry = queue->get_message(0.1);
    } catch (const std::exception&) {
      continue;  // a broken entry or queue: next pass
    }
    if (!entry || !entry->is_object()) continue;
    try {
      if (entry->value("process", std::int64_t{0}) != own_pid) {
        LogRecord record = LogRecordModel::from_dict(*entry).to_log_record();
        for (const auto& handler : root_handlers()) {
          if (dynamic_cast<FileHandler*>(handler.get()) != nullptr) handler->handle(record);
        }
      }
    } catch (const std::exception&) {
      continue;  // not a record map
    }
    FRONTEND_LOG_QUEUE().put_nowait(std::move(*entry));  // full: dropped
  }
  std::lock_guard lock(s.consumer_mutex);
  s.consumer_running = false;
  s.consumer_done.notify_all();
}

}  // namespace

const std::map<std::string, LogLevels>& DEFAULT_NOISY_PACKAGES() {
  static const std::map<std::string, LogLevels> packages{
      {"timezone", LogLevels::WARNING},       // local time-zone lookup
      {"plot", LogLevels::WARNING},           // plot writer
      {"http_client", LogLevels::WARNING},    // HTTP client
      {"event_loop", LogLevels::WARNING},     // event loop
      {"websocket", LogLevels::INFO},         // websocket protocol
      {"websocket_client", LogLevels::INFO},  // second websocket client
      {"file_watcher", LogLevels::WARNING},   // file-change watcher of the web server
      {"http_client.transport", LogLevels::WARNING},
      {"http_client.connection_pool", LogLevels::WARNING},
      {"com_bridge", LogLevels::WARNING},  // Windows COM bridge
      {"web_server", LogLevels::WARNING},  // with web_server.access and web_server.error
  };
  return packages;
}

BoundedQueue<Json>& FRONTEND_LOG_QUEUE() {
  static auto* queue = new BoundedQueue<Json>(MAX_WEBSOCKET_LOG_QUEUE_SIZE);
  return *queue;
}

std::shared_ptr<InterprocessQueue> create_websocket_log_queue() {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  if (!s.websocket_log_queue) {
    s.websocket_log_queue = std::make_shared<InterprocessQueue>(
        InterprocessQueue::create(MAX_WEBSOCKET_LOG_QUEUE_SIZE));
  }
  // Whoever made the queue removes its name at exit, also when logging was never configured.
  if (!s.exit_hook_registered) {
    std::atexit(cleanup_log_queue);
    s.exit_hook_registered = true;
  }
  return s.websocket_log_queue;
}

std::shared_ptr<InterprocessQueue> get_websocket_log_queue() {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  if (!s.websocket_log_queue) throw ValueError("Websocket log queue not created yet");
  return s.websocket_log_queue;
}

void configure_logging(LogLevels level, std::shared_ptr<InterprocessQueue> ws_queue,
                       std::optional<std::filesystem::path> log_file_path,
                       std::optional<std::map<std::string, LogLevels>> suppress_packages,
                       bool use_websocket, bool use_file_handler) {
  for (const auto& [name, package_level] : suppress_packages.value_or(DEFAULT_NOISY_PACKAGES())) {
    set_logger_level(name, static_cast<int>(package_level));
  }

  std::shared_ptr<InterprocessQueue> queue;
  if (use_websocket) {
    if (ws_queue) {
      queue = std::move(ws_queue);
    } else if (!is_main_process()) {
      return;  // a process without its own queue sets up no handlers
    } else {
      queue = create_websocket_log_queue();
    }
  }
  if (use_file_handler && !log_file_path) log_file_path = default_log_file_path();

  int level_number = static_cast<int>(level);
  std::vector<std::shared_ptr<LogHandler>> handlers;
  if (use_file_handler) {
    handlers.push_back(
        std::make_shared<FileHandler>(*log_file_path, static_cast<int>(LogLevels::TRACE)));
  }
  if (queue) handlers.push_back(std::make_shared<WebSocketQueueHandler>(queue, level_number));
  handlers.push_back(std::make_shared<ConsoleHandler>(level_number));
  set_root_level(level_number);
  replace_root_handlers(std::move(handlers));
}

std::filesystem::path default_log_file_path() {
  const char* folder = std::getenv("TAMSELLOGS_LOG_DIR");
  std::filesystem::path base;
  if (folder != nullptr && *folder != '\0') {
    base = folder;
  } else {
    base = std::filesystem::path(os_independent_home_dir()) / "tamsellogs_data";
  }
  auto logs = base / "logs";
  std::filesystem::create_directories(logs);
  return logs / create_log_file_name();
}

void start_log_queue_consumer() {
  auto& s = setup();
  std::lock_guard lock(s.consumer_mutex);
  if (s.consumer_running) return;
  s.consumer_stop = false;
  s.consumer_running = true;
  std::thread consumer(consume_log_queue);
  ::pthread_setname_np(consumer.native_handle(), "LogQueueConsume");  // the kernel keeps 15 chars
  consumer.detach();  // a daemon thread: never holds the process open
}

void stop_log_queue_consumer() {
  auto& s = setup();
  s.consumer_stop = true;
  std::unique_lock lock(s.consumer_mutex);
  s.consumer_done.wait_for(lock, std::chrono::seconds(1), [&] { return !s.consumer_running; });
}

}  // namespace quiltra::runtime
