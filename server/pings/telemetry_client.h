#pragma once
// The usage-ping client: events queued in memory and sent in signed JSON batches to
// "<endpoint>/events" from the thread "telemetry-flush" (every flush interval, backing off while
// the endpoint fails). No failure of sending reaches a caller; five consecutive refusals (401,
// 403) or transport failures disable the client for the rest of the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quiltra::server {

using Json = nlohmann::ordered_json;

inline constexpr int _MAX_CONSECUTIVE_FAILURES = 5;
inline constexpr std::size_t _MAX_BUFFER_SIZE = 500;
inline constexpr double BACKOFF_CEILING_SECONDS = 900.0;
inline constexpr long REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr std::chrono::seconds FLUSH_THREAD_JOIN_TIMEOUT{5};

// min(interval × 2^failures, 900) seconds.
double backoff_seconds(double flush_interval_seconds, int consecutive_failures);

// {"events": [...]} as compact JSON, keys sorted at every depth, non-ASCII as \u escapes.
std::string telemetry_batch_body(const std::vector<Json>& events);
// Lowercase hexadecimal HMAC-SHA256 of `body` with the key's text as the key.
std::string telemetry_signature(std::string_view body, std::string_view secret);

// The id in `user_id_file` when it holds one, else a new one written there (32 hexadecimal
// characters of a random UUID). OSError when the folder or the file cannot be made.
std::string read_or_create_user_id(const std::filesystem::path& user_id_file);

class TelemetryClient {
 public:
  TelemetryClient(std::string server_url, std::string secret, std::string app_name,
                  std::string app_version, const std::filesystem::path& user_id_file,
                  double flush_interval_seconds = 60.0, std::size_t flush_batch_size = 50);
  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  const std::string& user_id() const;
  double flush_interval_seconds() const;
  bool disabled() const;
  std::size_t buffered_count() const;

  void track(const std::string& event_type, const Json& payload = nullptr);
  // Sends what is buffered now (on the calling thread).
  void flush();
  // Stops the flush thread after one last flush; waits for it at most 5 s.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State>
      state_;  // shared with the flush thread, which may outlive a timed-out wait
  std::thread flush_thread_;
  bool shut_down_ = false;
};

}  // namespace quiltra::server
