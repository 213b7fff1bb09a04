#pragma once
// Usage pings of this server: the user's opt-in file, the one client of the process, started and
// stopped by the lifespan hook, and the events the front end forwards. The collection endpoint
// and its signing key are settings: the build's values, replaced by the environment variables of
// the same names. With no endpoint (this build's default) pings stay off and nothing is sent.

#include <nlohmann/json.hpp>
#include <string>

namespace quiltra::server {

inline constexpr const char* TELEMETRY_CONFIG_FILENAME = "telemetry_config.json";
inline constexpr const char* TELEMETRY_UID_FILENAME = "telemetry_uid";
inline constexpr const char* SECRET_NOT_CONFIGURED = "not-configured";

struct TelemetrySettings {
  std::string server_url;  // empty: pings off
  std::string secret;      // never logged
};
// TAMSELPINGS_SERVER_URL and TAMSELPINGS_SECRET: from the environment when set, else the build's.
TelemetrySettings telemetry_settings();

// The opt-in file's choice; a missing file is written with pings enabled, an unusable one means
// enabled (with a warning).
bool read_telemetry_enabled();
void write_telemetry_enabled(bool enabled);

// The "app_opened" payload: operating system, processor counts, memory.
nlohmann::ordered_json system_specifications();

void initialize_telemetry();
void shutdown_telemetry();
// Queues one event when pings are on; nothing otherwise.
void track_event(const std::string& event_type, const nlohmann::ordered_json& payload = nullptr);

}  // namespace quiltra::server
