#include "server/app/server_process.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "camera/camera_group/camera_group_manager.h"
#include "runtime/errors.h"
#include "runtime/ipc/managed_worker.h"
#include "runtime/ipc/shared_memory_block.h"
#include "runtime/ipc/shutdown_signals.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/logs/exception_trace.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/logging_config.h"
#include "runtime/system/connection_reset_filter.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/kill_process_on_port.h"
#include "server/api/http/http_server.h"
#include "server/api/http/video_import.h"
#include "server/app/quiltra_application.h"
#include "server/app/server_constants.h"
#include "server/app/web_app.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& server_process_logger = runtime::get_logger("server.app.server_process");

// Package start-up settings: logging at TRACE into a new log file (the program's entry has already
// switched on stack dumps on fatal signals).
void apply_package_settings() {
  runtime::configure_logging(runtime::LogLevels::TRACE, nullptr, runtime::get_log_file_path());
}

// What main has started, so that the shutdown sequence stops exactly that.
struct RunningServices {
  std::optional<runtime::SharedFlag> global_kill_flag;
  std::shared_ptr<runtime::WorkerRegistry> worker_registry;
  bool log_consumer_started = false;
};

// Once an exit is requested, the longest wait for the requests still running to be answered.
constexpr auto EXIT_GRACE = std::chrono::seconds(3);

// Ends the event loop when requests are still running EXIT_GRACE after an exit was requested: work
// that never ends (a file read that does not return) must not keep the server from exiting.
class ExitDeadline {
 public:
  explicit ExitDeadline(asio::io_context& io_context)
      : thread_([this, &io_context](std::stop_token loop_ended) {
          std::unique_lock lock(mutex_);
          if (!changed_.wait(lock, loop_ended, [this] { return requested_; })) return;
          changed_.wait_for(lock, loop_ended, EXIT_GRACE, [] { return false; });
          if (loop_ended.stop_requested()) return;
          server_process_logger.warning(
              "Requests still running {} s after the exit request are left to the exit",
              EXIT_GRACE.count());
          expired_ = true;
          io_context.stop();
        }) {}

  void start() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  // After the loop has returned: true when it was ended with work still running.
  bool loop_ended() {
    thread_.request_stop();
    thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool requested_ = false;
  bool expired_ = false;
  std::jthread thread_;  // last: it uses the members above
};

// Serves: the lifespan's start, then listening until an exit is requested. False when requests
// were still running at the end: they use `app`, which must then outlive them.
bool serve(WebApp& app, int port) {
  // Work left running at the end still refers to the loop: it is then left to the process's exit.
  auto io_context_owner = std::make_unique<asio::io_context>();
  asio::io_context& io_context = *io_context_owner;
  ExitDeadline exit_deadline(io_context);
  HttpServerOptions options;
  options.addresses = {"127.0.0.1"};  // loopback only
  options.port = port;
  options.on_error = runtime::suppress_proactor_connection_reset();
  options.websocket_handler = [&app](const HttpRequest& request) { return app.websocket_handler(request); };
  HttpServer http_server(io_context, [&app](const HttpRequest& request) { return app.handle(request); }, options);
  // Exit requests (SIGINT, SIGTERM, SIGHUP; Ctrl+C or a closed terminal): the first finishes a take
  // being recorded before the stop flag ends its capture workers, then exits; the second only stops
  // taking requests (the take is still finished: nothing it has in hand is lost); the third exits
  // at once, leaving the take what it has by then.
  std::atomic<int> exit_requests = 0;
  const auto exit_now = [&app, &http_server, &exit_deadline] {
    runtime::set_flag(app.state.global_kill_flag);
    http_server.request_exit();
    exit_deadline.start();
  };
  runtime::set_server_exit_request([&io_context, &http_server, &exit_requests, exit_now] {
    const int request = exit_requests.fetch_add(1);
    if (request == 0) {
      asio::co_spawn(
          io_context,
          []() -> asio::awaitable<void> {
            co_await get_quiltra_app().camera_group_manager.finish_recordings_before_exit();
          },
          [exit_now](std::exception_ptr) { exit_now(); });
    } else if (request == 1 && !http_server.exit_requested()) {
      server_process_logger.info(
          "Stop requested again: no new requests are taken, an open recording is still finished "
          "- a third request ends the server at once");
      http_server.request_exit();
    } else if (request >= 2) {
      exit_now();
    }
  });

  server_process_logger.info("Starting server on {}:{}", HOSTNAME, port);
  bool started = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io_context,
      [&]() -> asio::awaitable<void> {
        co_await app.lifespan_startup();
        started = true;
        if (!runtime::is_set(app.state.global_kill_flag)) http_server.listen();
      },
      [&](std::exception_ptr error) {
        if (error) {
          failure = error;
          http_server.request_exit();
        }
      });
  io_context.run();
  runtime::set_server_exit_request({});
  if (exit_deadline.loop_ended()) {
    (void)io_context_owner.release();
    if (started) app.lifespan_shutdown();
    return false;
  }
  if (failure && started) {
    // The port could not be opened: a fatal error after the lifespan's end.
    app.lifespan_shutdown();
    std::rethrow_exception(failure);
  }
  if (failure) {
    // A failing lifespan start ends serving before it began; the lifespan's end does not run.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      server_process_logger.exception("Serving failed before it began: {}", error.what());
    }
    return true;
  }
  if (started) app.lifespan_shutdown();
  return true;
}

void shutdown_sequence(RunningServices& services) {
  if (services.worker_registry) services.worker_registry->note_orderly_stop();
  if (services.global_kill_flag) runtime::set_flag(*services.global_kill_flag);
  // serve() has returned, so no request runs; the workers are waited for (each until it exits,
  // within shutdown_all's limits), so no fixed pause is needed before.
  if (services.worker_registry) services.worker_registry->shutdown_all();
  // Thread workers (a live pipeline's camera nodes in thread mode) are in registries of their own:
  // they end on the flag, and nothing of them may run past the exit's last line.
  runtime::ManagedThread::join_all_running();
  // The capture workers have ended: what they could not hand over is beside its take.
  camera::finish_late_takes_at_exit();
  if (services.log_consumer_started) runtime::stop_log_queue_consumer();
  server_process_logger.success("Done! Thank you for using Quiltra");
}

// Every process-shared block of this server (its own and those its workers and camera groups
// left) is removed before the immediate exit, which runs no destructors. The workers have ended by
// now; mappings stay usable until the exit.
void release_shared_memory(RunningServices& services) {
  // Camera groups are not closed one by one at the end: their frame rings go first, by name.
  camera::unlink_camera_group_shared_memory();
  services.worker_registry.reset();
  runtime::remove_own_shared_memory();
}

}  // namespace

std::string format_port_sentinel(int port) { return fmt::format("{}={}", PORT_SENTINEL, port); }

int find_available_port(const std::string& hostname, int preferred_port, int max_attempts) {
  in_addr address{};
  if (hostname == "localhost") {
    address.s_addr = htonl(INADDR_LOOPBACK);
  } else if (::inet_pton(AF_INET, hostname.c_str(), &address) != 1) {
    throw ValueError("Unknown host: " + hostname);
  }
  for (int port = preferred_port; port < preferred_port + max_attempts; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr = address;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw OSError(fmt::format("Could not find an available port in range {}-{}", preferred_port,
                            preferred_port + max_attempts - 1));
}

void main(bool force_preferred_port) {
  RunningServices services;
  try {
    const int port = force_preferred_port ? PREFERRED_PORT : find_available_port();
    runtime::kill_process_on_port(port);
    std::fputs((format_port_sentinel(port) + "\n").c_str(), stdout);
    std::fflush(stdout);
    // Shared memory left behind by a server that died (the stale one just killed among them).
    if (int removed = runtime::remove_stale_shared_memory()) {
      server_process_logger.debug("Removed {} shared-memory block(s) of servers that no longer run",
                                  removed);
    }
    if (int removed = remove_abandoned_sync_work_folders()) {
      server_process_logger.debug(
          "Removed {} synchronisation work folder(s) of servers that no longer run", removed);
    }

    runtime::start_log_queue_consumer();
    services.log_consumer_started = true;
    services.global_kill_flag = runtime::SharedFlag::create(0);
    services.worker_registry = std::make_shared<runtime::WorkerRegistry>(*services.global_kill_flag, runtime::WorkerMode::PROCESS);
    services.worker_registry->start_heartbeat();
    server_process_logger.trace("Registering shutdown signal {}: ({})", SIGINT, "signal.SIGINT");
    server_process_logger.trace("Registering shutdown signal {}: ({})", SIGTERM, "signal.SIGTERM");
    server_process_logger.trace("Registering shutdown signal {}: ({})", SIGHUP, "signal.SIGHUP");
    runtime::install_shutdown_signal_handler(*services.global_kill_flag,
                                             [registry = std::weak_ptr(services.worker_registry)] {
                                               if (const auto held = registry.lock())
                                                 held->note_orderly_stop();
                                             });
    runtime::kill_process_on_port(port);

    auto app = create_web_app(*services.global_kill_flag, services.worker_registry, port);
    if (!serve(*app, port)) {
      (void)app.release();  // its lanes' threads still run the requests left at the exit
    }
    // Synchronisation jobs never imported are dropped with their work folders.
    get_quiltra_app().sync_job_manager->shutdown();
    // Recorded-video pipelines end on the stop flag; what they staged in their takes goes with
    // them, not left to the next start.
    get_quiltra_app().posthoc_pipeline_manager->shutdown();
  } catch (const std::exception& error) {
    server_process_logger.error("Fatal error: {}", error.what());
    shutdown_sequence(services);
    release_shared_memory(services);
    throw;
  }
  shutdown_sequence(services);
  release_shared_memory(services);
}

int run_main() {
  try {
    apply_package_settings();
    main();
  } catch (const std::exception& error) {
    server_process_logger.exception("Unhandled exception: {}", error.what());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fputs("Done!\n", stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quiltra::server
