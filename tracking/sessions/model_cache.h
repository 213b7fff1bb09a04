#pragma once
// Where a model file comes from, and its download into a cache in the user's home folder on first
// use. Downloads are serialised across processes by a "<model file>.lock" file, written to a
// temporary file in the cache folder, checked, and renamed into place in one step, so a cached file
// is complete or absent. The environment variable QUILTRA_MODEL_BASE_URL, when set, replaces the
// scheme and host of every download address (the path stays).

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/errors.h"
#include "tracking/sessions/file_lock.h"

namespace quiltra::tracking {

struct ModelSource {
  std::optional<std::string> url;          // an ".onnx" file or a ZIP archive holding one
  std::optional<std::string> hf_repo;      // model hub repository (no hub client in this build)
  std::optional<std::string> hf_filename;  // file in that repository
  std::optional<std::string> local_path;   // a file on disk; relative to the working folder
  // Lower-case hex SHA-256 of the file served at `url`; when given, a download that differs is
  // refused before it enters the cache.
  std::optional<std::string> sha256;
};

// An HTTP status of 400 or above.
class HTTPError : public OSError {
 public:
  HTTPError(long status, const std::string& message) : OSError(message), status(status) {}
  long status;
};

// ~/.cache/tamseltracker/models
std::filesystem::path default_model_cache_dir();

// Downloads `url` (http or https only, TLS certificates verified) to `target` unless it exists:
// serialised across processes by "<target>.lock", written to a temporary file beside `target`,
// checked (complete, not empty, of the given SHA-256 when one is given) and renamed into place in
// one step, so `target` is complete or absent. Returns whether this call downloaded it. Errors:
// TimeoutError for the lock or the network, HTTPError, OSError, RuntimeError for failed checks,
// DownloadStopped once `stop` is requested (looked at about once a second while nothing arrives).
bool download_file(const std::string& url, const std::filesystem::path& target,
                   const std::optional<std::string>& sha256 = std::nullopt,
                   std::stop_token stop = {});

// The local path of the model file, downloading it into `cache_dir` (default_model_cache_dir()
// when absent) when needed. Errors propagate with their own kinds: FileNotFoundError "Local model
// not found: {path}", ValueError "ModelSource must specify one of: local_path, hf_repo, url",
// TimeoutError for a lock not obtained within 300 s, HTTPError, OSError for network and file
// failures, RuntimeError "No .onnx found in zip: {url}" and for downloads that fail their checks,
// DownloadStopped once `stop` is requested while the file is missing.
std::filesystem::path resolve_model_path(
    const ModelSource& source, const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
    std::stop_token stop = {});

// A model file that is not a usable model (a graph that does not parse): the file's own fault.
class InvalidModelFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Thrown by a loader of load_model_with_refetch to say that the model file itself is at fault (not
// a model: empty, cut off, a graph that does not parse); `error` is the failure to report. It never escapes
// load_model_with_refetch.
struct ModelFileFault {
  std::exception_ptr error;
};

// Resolves the model and hands its path to `load`. Only when `load` reports the file itself at
// fault (ModelFileFault) on a file of the download cache is the file fetched again, once: under
// its lock the old file is kept aside until the new download succeeds, and put back when the
// download fails. The error raised is always the loader's own; any other failure of `load` (a lock
// time-out, a full disk, a permission error) propagates untouched and leaves the cache as it is.
void load_model_with_refetch(const ModelSource& source,
                             const std::function<void(const std::filesystem::path&)>& load,
                             const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                             std::stop_token stop = {});

// The address actually fetched for `url`, after QUILTRA_MODEL_BASE_URL.
std::string effective_model_url(const std::string& url);

}  // namespace quiltra::tracking
