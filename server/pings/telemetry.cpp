/*
 * Switches usage pings on for the process, forwards events to one shared client and switches it
 * off again. Start-up resolves the endpoint and key, consults the opt-in file, builds the client,
 * publishes it under client_lock and queues a first event describing the machine. Callers copy the
 * pointer under that lock and use the client after releasing it. Shutdown takes the pointer away
 * first, so later events find no client, and then flushes. Without an endpoint, a yes from the
 * opt-in file or a stored user id, the pointer stays empty and tracking does nothing.
 */
#include "server/pings/telemetry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/py_format.h"
#include "server/app/server_constants.h"
#include "server/pings/telemetry_client.h"
#include "server/system/host_info.h"
#include "runtime/utilities/json_parse.h"

#ifndef TAMSELPINGS_SERVER_URL_BUILD_VALUE
#define TAMSELPINGS_SERVER_URL_BUILD_VALUE ""
#endif
#ifndef TAMSELPINGS_SECRET_BUILD_VALUE
#define TAMSELPINGS_SECRET_BUILD_VALUE "not-configured"
#endif

namespace quiltra::server {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
auto& telemetry_logger = runtime::get_logger("server.pings.telemetry");

// The process's one client; set and cleared by the lifespan hook, read by routes on other threads.
std::mutex client_lock;
std::shared_ptr<TelemetryClient> telemetry_client;

// The returned copy keeps the client alive for its caller even if shutdown_telemetry clears the
// shared pointer a moment later.
std::shared_ptr<TelemetryClient> current_client() {
  std::lock_guard guard(client_lock);
  return telemetry_client;
}

fs::path base_folder() { return runtime::get_default_quiltra_base_folder_path(); }

// A variable that is set but empty still wins, as getenv then returns a non-null pointer; an empty
// server URL in the environment therefore turns pings off.
std::string setting(const char* name, const char* build_value) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : build_value;
}

// Python's truth value of a JSON value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // get<double> converts integers too, so 0 and 0.0 are both false.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // list, object
}

}  // namespace

TelemetrySettings telemetry_settings() {
  return {setting("TAMSELPINGS_SERVER_URL", TAMSELPINGS_SERVER_URL_BUILD_VALUE),
          setting("TAMSELPINGS_SECRET", TAMSELPINGS_SECRET_BUILD_VALUE)};
}

void write_telemetry_enabled(bool enabled) {
  // An output stream does not create missing folders, so the folder has to exist before the file
  // is opened.
  fs::create_directories(base_folder());
  std::ofstream file(base_folder() / TELEMETRY_CONFIG_FILENAME, std::ios::binary | std::ios::trunc);
  file << runtime::py_json_dumps(Json{{"telemetry_enabled", enabled}}, 2) << "\n";
}

bool read_telemetry_enabled() {
  const fs::path path = base_folder() / TELEMETRY_CONFIG_FILENAME;
  if (!fs::exists(path)) {
    write_telemetry_enabled(true);
    return true;
  }
  Json config;
  try {
    config = runtime::read_json_file(path);
    // Without this check an array such as [false] would count as enabled with no warning, since
    // contains() is false for anything but an object.
    if (!config.is_object()) throw std::runtime_error("the file does not hold a JSON object");
  } catch (const std::exception& error) {
    telemetry_logger.warning("Failed to read telemetry config, defaulting to enabled: {}",
                             error.what());
    return true;
  }
  // contains() has to come first: operator[] on this non-const object would insert null for a
  // missing key, and null is falsy, so {"other": false} would read as disabled.
  return !config.contains("telemetry_enabled") || truthy(config["telemetry_enabled"]);
}

Json system_specifications() {
  const OsInfo os = read_os_info();
  const CpuInfo cpu = read_cpu_info();
  const MemoryInfo memory = read_memory_info();
  // A figure that could not be read is sent as null, so the payload has the same keys on every
  // machine. Memory is bytes divided by 2^30 with one decimal: 17179869184 gives 16.0.
  return {{"os", os.system},
          {"os_version", os.version},
          {"os_release", os.release},
          {"architecture", os.machine},
          {"cpp_compiler_version", std::string("GCC ") + __VERSION__},
          {"cpu_count_physical", cpu.physical_cores ? Json(*cpu.physical_cores) : Json(nullptr)},
          {"cpu_count_logical", cpu.logical_cores ? Json(*cpu.logical_cores) : Json(nullptr)},
          {"ram_total_gb", memory.total_bytes
                               ? Json(runtime::py_round(*memory.total_bytes / 1073741824.0, 1))
                               : Json(nullptr)}};
}

void initialize_telemetry() {
  const TelemetrySettings settings = telemetry_settings();
  // Tested before the opt-in file, which is therefore neither read nor created when there is no
  // endpoint.
  if (settings.server_url.empty()) {
    telemetry_logger.info(
        "Tamselpings telemetry is off: this build has no collection endpoint "
        "(TAMSELPINGS_SERVER_URL)");
    return;
  }
  if (!read_telemetry_enabled()) {
    telemetry_logger.info("Tamselpings telemetry is disabled by user preference");
    return;
  }
  // The endpoint and the key are settings that are never logged.
  telemetry_logger.info(
      "Tamselpings telemetry initializing: server_url=CONFIGURED, secret={}, app_version={}",
      settings.secret == SECRET_NOT_CONFIGURED ? "NOT CONFIGURED (events will be unverified)"
                                               : "CONFIGURED",
      PACKAGE_VERSION);
  const fs::path user_id_file = base_folder() / TELEMETRY_UID_FILENAME;
  telemetry_logger.info("Tamselpings user_id_file: {}", user_id_file.string());
  std::shared_ptr<TelemetryClient> client;
  try {
    // The constructor reads or writes the id file and can throw; nothing is published yet, so a
    // failure leaves pings off.
    client = std::make_shared<TelemetryClient>(settings.server_url, settings.secret, PACKAGE_NAME,
                                               PACKAGE_VERSION, user_id_file);
  } catch (const std::exception& error) {
    telemetry_logger.warning("Tamselpings telemetry is off: the user id could not be stored ({})",
                             error.what());
    return;
  }
  {
    // From here on other threads can reach the client, so one of their events may be queued ahead
    // of "app_opened".
    std::lock_guard guard(client_lock);
    telemetry_client = client;
  }
  const Json payload = system_specifications();
  telemetry_logger.info("Tamselpings sending 'app_opened' event with payload: {}",
                        runtime::py_repr(payload));
  client->track("app_opened", payload);
  telemetry_logger.info("Tamselpings telemetry initialized (user_id={}, flush_interval={}s)",
                        client->user_id(),
                        runtime::py_format_fixed(client->flush_interval_seconds(), 1));
}

void shutdown_telemetry() {
  std::shared_ptr<TelemetryClient> client;
  {
    std::lock_guard guard(client_lock);
    // Only the hand-over happens under the lock. client->shutdown() posts over the network and
    // would otherwise block each current_client() call meanwhile. A second shutdown finds null and
    // returns.
    client = std::move(telemetry_client);
    telemetry_client.reset();
  }
  if (!client) return;
  telemetry_logger.info("Tamselpings telemetry shutting down, flushing remaining events...");
  client->shutdown();
  telemetry_logger.info("Tamselpings telemetry shut down");
}

// Usually this only queues, but the call that fills a batch also posts it on the calling thread
// and can last as long as the request time-out.
void track_event(const std::string& event_type, const Json& payload) {
  const auto client = current_client();
  if (!client) return;
  telemetry_logger.info("Tamselpings tracking event: type={}, payload={}", event_type,
                        runtime::py_repr(payload));
  client->track(event_type, payload);
}

}  // namespace quiltra::server
