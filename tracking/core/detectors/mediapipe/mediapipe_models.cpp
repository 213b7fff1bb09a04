/*
 * Fetches landmarker model files on demand and keeps them in a cache under the home directory. A
 * lookup resolves the effective address, derives the cache path from it and returns at once if the
 * file exists. Otherwise it takes a lock for that file, downloads to a temporary name and renames
 * the result, so that the final name appears only after a complete download.
 */
#include "tracking/core/detectors/mediapipe/mediapipe_models.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/core/sessions/file_lock.h"
#include "tracking/core/sessions/model_cache.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& logger = runtime::get_logger("tracking.mediapipe.models");
constexpr auto kLockTimeout = std::chrono::seconds(300);
constexpr long kNetworkTimeoutS = 120;
constexpr long kChunkBytes = 8192;

// libcurl expects the number of bytes handled, hence the multiplication; a short write returns
// fewer and makes the transfer fail.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// GETs `url` into `file`, TLS verified, http(s) only; a status of 400 or more is an HTTPError.
void http_download(const std::string& url, std::FILE* file) {
  // The global set-up must run once before any handle is made; concurrent first downloads wait
  // here for it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw RuntimeError("Could not initialise the HTTP client");
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kNetworkTimeoutS);
  // Gives up when the transfer stays below 1 byte per second for 120 seconds; a slow but moving
  // download has no overall limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kNetworkTimeoutS);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    throw OSError(fmt::format("Download of {} failed: {}", url,
                              error_text[0] != 0 ? error_text : curl_easy_strerror(code)));
  }
  // libcurl counts a 404 as a completed transfer, and its body is already in the file, so this
  // throw is what makes the caller discard it.
  if (status >= 400) {
    throw HTTPError(status, fmt::format("{} {} Error for url: {}", status, status < 500 ? "Client" : "Server", url));
  }
}

std::string sha256_prefix(const std::string& text, std::size_t digits) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Each byte gives two digits, so 8 digits use 4 bytes; `digits` must not exceed 64, the length
  // of the whole digest.
  for (std::size_t i = 0; hex.size() < digits; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, digits);
}

}  // namespace

fs::path mediapipe_cache_dir() {
  const char* home = std::getenv("HOME");
  const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path();
  return base / ".quiltra" / "tamseltracker-models";
}

fs::path mediapipe_cache_path(const std::string& url) {
  const std::string address = effective_model_url(url);
  // The hash prefix keeps apart addresses that end in the same file name.
  return mediapipe_cache_dir() / (sha256_prefix(address, 8) + "_" + address.substr(address.rfind('/') + 1));
}

fs::path get_model_path(const std::string& url) {
  const std::string address = effective_model_url(url);
  const fs::path target = mediapipe_cache_path(url);
  if (fs::exists(target)) return target;
  fs::create_directories(target.parent_path());
  FileLock lock(target.string() + ".lock", kLockTimeout);
  // Looks again because another holder of the lock may have finished the download while this call
  // waited.
  if (fs::exists(target)) return target;
  logger.info("Downloading model from {} to {}...", address, target.string());
  const fs::path temporary = target.string() + ".tmp";
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(temporary.c_str(), "wb"), std::fclose);
  if (!file) throw OSError(fmt::format("Could not write {}", temporary.string()));
  try {
    http_download(address, file.get());
    // Flushing here brings out late write errors, such as a full disk; the pointer's own fclose
    // discards its result.
    if (std::fflush(file.get()) != 0) throw OSError(fmt::format("Could not write {}", temporary.string()));
    file.reset();
    fs::rename(temporary, target);
  } catch (...) {
    // Does nothing if the file is already closed. The error_code form of remove does not throw, so
    // the original exception is the one that travels on.
    file.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  logger.info("Model downloaded successfully: {}", target.string());
  return target;
}

fs::path get_pose_model_path(const std::string& complexity) {
  const auto found = POSE_MODEL_URLS.find(complexity);
  if (found == POSE_MODEL_URLS.end()) {
    throw ValueError(fmt::format("Unknown pose model complexity '{}': expected lite, full or heavy", complexity));
  }
  return get_model_path(found->second);
}

fs::path get_hand_model_path() { return get_model_path(HAND_MODEL_URL); }
fs::path get_face_model_path() { return get_model_path(FACE_MODEL_URL); }

}  // namespace quiltra::tracking
