/*
 * Queues events in memory and posts them as signed JSON batches. A flush, started by the timer
 * thread, by the caller whose event fills a batch or by shutdown, takes the whole buffer,
 * serialises it, signs those bytes and posts them. The outcome decides the batch's fate: it is
 * dropped after a status below 400 or when the client disables itself, and otherwise goes back to
 * the front of the buffer. Callers and the timer thread share one State, whose lock guards the
 * buffer and the stop flag and is released before a post. Shared ownership lets that thread
 * outlast the client object.
 */
#include "server/pings/telemetry_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>

#include "camera/recorders/recording_info.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::server {
namespace {

auto& telemetry_client_logger = runtime::get_logger("server.pings.telemetry_client");

std::string os_platform_text() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release;
}

// Python's datetime.now(timezone.utc): microsecond resolution.
struct UtcNow {
  double timestamp;
  std::string iso8601;
};

// Both fields come from one clock reading, split as integers so that rounding cannot make them
// disagree. 1700000000250000 microseconds give 1700000000 seconds and the fraction 250000, hence
// "2023-11-14T22:13:20.250000+00:00". A zero fraction is left out, as Python's isoformat does.
UtcNow utc_now() {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  const long fraction = static_cast<long>(micros % 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string iso = text;
  if (fraction != 0) iso += fmt::format(".{:06d}", fraction);
  return {static_cast<double>(micros) / 1e6, iso + "+00:00"};
}

// libcurl treats a return value other than the number of bytes offered as an error and aborts the
// transfer. Without a callback it would print the answer to standard output.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The answer's status of one POST; RuntimeError when no answer came (no connection, time-out,
// a certificate that does not verify).
long post_batch(const std::string& url, const std::string& body, const std::string& signature) {
  // Two threads may flush at once, so the library's global set-up is guarded to run a single time.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw RuntimeError("Could not initialise the HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Telemetry-Signature: " + signature).c_str());
  // libcurl does not copy the header list, so it has to stay alive until the transfer is over; the
  // owner frees it on each way out, the throw included.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status is returned as the answer and the signed body goes
  // nowhere but to the configured URL.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host in the URL; the option above checks
  // the chain it was issued by.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The body is not copied either, so the caller's string must outlive the transfer. The explicit
  // size below spares libcurl from measuring it with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // An HTTP error is still CURLE_OK here, as CURLOPT_FAILONERROR is not set; 403 or 500 reaches
  // flush() as a status, not as an exception.
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // The library's generic text: its detailed one would name the endpoint, which is not logged.
    throw RuntimeError(curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// The strings, interval and batch size are filled in before the flush thread starts and only read
// afterwards, so they need no lock.
struct TelemetryClient::State {
  std::string events_url;
  std::string secret;
  std::string app_name;
  std::string app_version;
  double flush_interval_seconds;
  std::size_t flush_batch_size;
  std::string user_id;
  std::string os_platform;

  mutable std::mutex lock;  // the buffer and the stop signal
  std::deque<Json> buffer;  // oldest first
  bool stop_requested = false;
  std::condition_variable stop_signal;
  // Written by whichever thread flushes: atomic, as two flushes may be in flight at once.
  std::atomic<int> consecutive_failures = 0;
  std::atomic<bool> disabled = false;

  void flush();
  // The taken events back in front of those queued meanwhile, at most the newest 500.
  void return_events(std::vector<Json> events);
  void flush_loop();
};

// With 60 s, three failures give 480 s, and four would give 960 s and are cut to 900. The ceiling
// matters because server errors can raise the count without limit.
double backoff_seconds(double flush_interval_seconds, int consecutive_failures) {
  return std::min(flush_interval_seconds * std::pow(2.0, consecutive_failures),
                  BACKOFF_CEILING_SECONDS);
}

// Json keeps insertion order, so the sorting is done by the serialiser. The signature covers
// exactly these bytes, so the result must be sent unchanged.
std::string telemetry_batch_body(const std::vector<Json>& events) {
  Json batch = {{"events", Json::array()}};
  for (const auto& event : events) batch["events"].push_back(event);
  return runtime::py_json_dumps_sorted_compact(batch);
}

std::string telemetry_signature(std::string_view body, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length)) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  std::string hex;
  // The two-digit format keeps leading zeros, so byte 5 becomes "05" and the 32 digest bytes give
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string read_or_create_user_id(const std::filesystem::path& user_id_file) {
  std::error_code error;
  // The error_code form does not throw a filesystem_error for a failed creation, so the failure
  // can be reported as OSError like the others here.
  std::filesystem::create_directories(user_id_file.parent_path(), error);
  if (error)
    throw OSError(
        fmt::format("Cannot create {}: {}", user_id_file.parent_path().string(), error.message()));
  if (std::filesystem::exists(user_id_file)) {
    std::ifstream file(user_id_file, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    // An empty file sets the fail bit of content, not of file, so it passes this check and is
    // given a new id below.
    if (!file) throw OSError("Cannot read " + user_id_file.string());
    const std::string text = content.str();
    if (const auto id = runtime::trimmed(text); !id.empty()) return std::string(id);
  }
  std::string id = camera::new_uuid4();
  std::erase(id, '-');
  std::ofstream file(user_id_file, std::ios::binary | std::ios::trunc);
  file << id;
  // Closed before the test, because buffered text may only reach the disk here and a full disk
  // would otherwise go unnoticed.
  file.close();
  if (!file) throw OSError("Cannot write " + user_id_file.string());
  return id;
}

// Putting the batch in front keeps the buffer in order of age, so trimming from the front loses
// the oldest events. A batch of 500 coming back while one new event waits makes 501, and one is
// dropped.
void TelemetryClient::State::return_events(std::vector<Json> events) {
  std::size_t dropped = 0;
  {
    std::lock_guard guard(lock);
    buffer.insert(buffer.begin(), std::make_move_iterator(events.begin()),
                  std::make_move_iterator(events.end()));
    while (buffer.size() > _MAX_BUFFER_SIZE) {
      buffer.pop_front();
      ++dropped;
    }
  }
  // Logged after the lock is released, so that writing the log does not hold up callers of
  // track().
  if (dropped > 0)
    telemetry_client_logger.warning("Telemetry buffer overflow, dropped {} oldest events", dropped);
}

// Runs on any thread, also on several at once: the buffer is emptied in one step under the lock,
// so no two flushes hold the same event, and a latecomer finds nothing to send.
void TelemetryClient::State::flush() {
  if (disabled) return;
  std::vector<Json> events;
  {
    std::lock_guard guard(lock);
    if (buffer.empty()) return;
    events.assign(std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.end()));
    // Moving the elements out leaves hollow ones behind, which have to be removed as well.
    buffer.clear();
  }
  long status = 0;
  try {
    const std::string body = telemetry_batch_body(events);
    status = post_batch(events_url, body, telemetry_signature(body, secret));
  } catch (const std::exception& error) {
    // The atomic increment hands each concurrent flush its own number, so the fifth failure cannot
    // be missed between two threads.
    const int count = ++consecutive_failures;
    telemetry_client_logger.warning("Telemetry flush failed (attempt {}): {}", count, error.what());
    if (count >= _MAX_CONSECUTIVE_FAILURES) {
      telemetry_client_logger.warning(
          "Telemetry disabled after {} consecutive failures. Discarding {} events.", count,
          events.size());
      disabled = true;
    } else {
      return_events(std::move(events));
    }
    return;
  }
  if (status < 400) {
    // Ends the run of failures, so the flush thread goes back to the plain interval.
    consecutive_failures = 0;
    return;
  }
  // Other errors, such as 500, also raise the count and so lengthen the wait, but their batch goes
  // back however high it gets.
  const int count = ++consecutive_failures;
  if (status == 401 || status == 403) {
    if (count >= _MAX_CONSECUTIVE_FAILURES) {
      telemetry_client_logger.warning(
          "Telemetry disabled: server returned {} on {} consecutive attempts. Discarding {} "
          "buffered events.",
          status, count, events.size());
      disabled = true;
      return;
    }
    telemetry_client_logger.warning(
        "Telemetry flush got {} (attempt {}/{}), will retry with backoff", status, count,
        _MAX_CONSECUTIVE_FAILURES);
  } else {
    telemetry_client_logger.warning("Telemetry flush failed with HTTP {}", status);
  }
  return_events(std::move(events));
}

void TelemetryClient::State::flush_loop() {
  while (true) {
    // Computed anew each round, so failures counted by flushes on other threads lengthen this wait
    // too.
    const auto wait = std::chrono::duration<double>(
        backoff_seconds(flush_interval_seconds, consecutive_failures));
    {
      std::unique_lock guard(lock);
      // The predicate covers spurious wake-ups and a stop requested before the wait began. The
      // loop ends without flushing, since shutdown() sends the remainder itself.
      if (stop_signal.wait_for(guard, wait, [this] { return stop_requested; })) return;
    }
    // Outside the guarded block, because flush() takes the same non-recursive mutex. An exception
    // leaving a thread's function would end the whole process.
    try {
      flush();
    } catch (const std::exception& error) {  // nothing may end the thread but the stop signal
      telemetry_client_logger.warning("Telemetry flush failed: {}", error.what());
    }
  }
}

TelemetryClient::TelemetryClient(std::string server_url, std::string secret, std::string app_name,
                                 std::string app_version, const std::filesystem::path& user_id_file,
                                 double flush_interval_seconds, std::size_t flush_batch_size)
    : state_(std::make_shared<State>()) {
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  // Trailing slashes were removed above, so "base//" becomes "base/events".
  state_->events_url = server_url + "/events";
  state_->secret = std::move(secret);
  state_->app_name = std::move(app_name);
  state_->app_version = std::move(app_version);
  state_->flush_interval_seconds = flush_interval_seconds;
  state_->flush_batch_size = flush_batch_size;
  // May throw; the thread is not started yet, so there is nothing to stop or join.
  state_->user_id = read_or_create_user_id(user_id_file);
  state_->os_platform = os_platform_text();
  // The lambda holds a copy of the shared pointer and not `this`, as the client may be destroyed
  // while the thread is still posting. The thread name has 15 characters, the longest Linux
  // accepts.
  flush_thread_ = std::thread([state = state_] {
    ::pthread_setname_np(::pthread_self(), "telemetry-flush");
    state->flush_loop();
  });
}

// Destroying a std::thread that is still joinable would terminate the process; shutdown() moves it
// out first and does nothing if it has already run.
TelemetryClient::~TelemetryClient() { shutdown(); }

const std::string& TelemetryClient::user_id() const { return state_->user_id; }
double TelemetryClient::flush_interval_seconds() const { return state_->flush_interval_seconds; }
bool TelemetryClient::disabled() const { return state_->disabled; }
std::size_t TelemetryClient::buffered_count() const {
  std::lock_guard guard(state_->lock);
  return state_->buffer.size();
}

void TelemetryClient::track(const std::string& event_type, const Json& payload) {
  if (state_->disabled) return;
  // Stamped when the event is tracked, so a batch sent again after a failure keeps its original
  // times.
  const UtcNow now = utc_now();
  // A null or empty payload is sent as {}.
  Json event = {{"event_type", event_type},
                {"app_name", state_->app_name},
                {"app_version", state_->app_version},
                {"os_platform", state_->os_platform},
                {"user_id", state_->user_id},
                {"timestamp", now.timestamp},
                {"timestamp_iso8601", now.iso8601},
                {"payload", payload.is_null() || payload.empty() ? Json::object() : payload}};
  bool full = false;
  {
    std::lock_guard guard(state_->lock);
    state_->buffer.push_back(std::move(event));
    // Decided under the lock but acted on after its release, since flush() locks the same mutex.
    full = state_->buffer.size() >= state_->flush_batch_size;
  }
  if (full) flush();
}

void TelemetryClient::flush() { state_->flush(); }

void TelemetryClient::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard guard(state_->lock);
    // Set under the lock: otherwise the flush thread could see the old value, miss the
    // notification and sleep through a whole interval.
    state_->stop_requested = true;
  }
  state_->stop_signal.notify_all();
  flush();
  // The flush thread may be inside a post (up to the request time-out): wait at most 5 s, then
  // leave it to end on its own; it holds the state it uses.
  auto ended = std::async(std::launch::async,
                          [thread = std::move(flush_thread_)]() mutable { thread.join(); });
  // std::thread has no join with a time limit, so the join runs in a task of its own and the wait
  // is on that task's future.
  if (ended.wait_for(FLUSH_THREAD_JOIN_TIMEOUT) != std::future_status::ready) {
    telemetry_client_logger.warning("The telemetry flush thread did not end within {} s",
                                    FLUSH_THREAD_JOIN_TIMEOUT.count());
    // The destructor of a future from std::async blocks until the task ends. Handing it to a
    // detached thread lets this function return on time.
    std::thread([ended = std::move(ended)]() mutable { ended.wait(); }).detach();
  }
}

}  // namespace quiltra::server
