/*
 * Turns a model source into a local file, downloading it into a cache folder when it is given by
 * URL. A download goes into a uniquely named temporary file beside its target, is hashed while it
 * arrives, is unpacked if it is an archive, and takes its final name by rename, so a cached name
 * stands for a finished file. A lock file next to the target lets one process download while
 * others wait, and existence is tested again once the lock is held. The loading entry point adds
 * one retry: a cached file its loader reports as faulty is fetched again and loaded a second time.
 */
#include "tracking/sessions/model_cache.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/logs/logger.h"
#include "runtime/system/subprocess.h"
#include "tracking/sessions/file_lock.h"
#include "tracking/sessions/host_lookup.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& model_cache_logger = runtime::get_logger("tracking.sessions.model_cache");

constexpr auto kLockTimeout = std::chrono::seconds(300);
// In seconds, for curl's connect phase and for a stretch without data, not for the whole transfer.
// A slow download that keeps moving may therefore outlast it, while a process queued behind that
// download gives up after kLockTimeout.
constexpr long kNetworkTimeoutS = 300;
constexpr std::size_t kChunkBytes = 8192;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the search would match at every position and never
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The download's file name: the URL after its last "/" (query included).
std::string download_name(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The cached file of a URL download: an archive's name with ".zip" turned into ".onnx".
fs::path cached_model_path(const std::string& url, const fs::path& cache) {
  std::string name = download_name(url);
  // "model.zip" becomes "model.onnx", and "model.zip?v=2" becomes "model.onnx?v=2" because the
  // query is part of the name. A name with neither ending stays unchanged.
  if (!ends_with(name, ".onnx")) name = replace_all(name, ".zip", ".onnx");
  // A URL ending in "/" gives an empty name; that and the dot names would denote the cache folder
  // or its parent instead of a file.
  if (name.empty() || name == "." || name == "..") {
    throw ValueError(fmt::format("Cannot derive a model file name from URL: {}", url));
  }
  return cache / name;
}

fs::path cache_folder(const std::optional<fs::path>& cache_dir) {
  const fs::path folder = cache_dir ? *cache_dir : default_model_cache_dir();
  fs::create_directories(folder);
  return folder;
}

// A uniquely named file in `folder`, removed on destruction unless it was renamed away.
class TempFile {
 public:
  // `folder` should be the target's own folder: commit renames, and a rename cannot cross file
  // systems.
  TempFile(const fs::path& folder, const std::string& stem, const std::string& suffix) {
    std::string pattern = (folder / (stem + ".XXXXXX" + suffix)).string();
    // mkstemps replaces the six X characters inside `pattern`, which afterwards holds the real
    // name kept in path_. The suffix length tells it how many trailing characters to leave alone.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
      throw OSError(fmt::format("Could not create a temporary file in {}", folder.string()));
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      ::close(fd);
      throw OSError(fmt::format("Could not open {}", pattern));
    }
    path_ = pattern;
  }
  ~TempFile() {
    close();
    std::error_code ignored;
    // After a commit the old name is gone, so this removes nothing; after a failure it clears the
    // partial file.
    fs::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::FILE* file() const { return file_; }
  const fs::path& path() const { return path_; }
  void close() {
    if (file_ == nullptr) return;
    // fclose flushes the last buffered bytes, so a full disk may show up only here. file_ is
    // cleared before the throw because the stream is gone either way and a second fclose on it
    // would be invalid.
    const bool failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed) throw OSError(fmt::format("Could not write {}", path_.string()));
  }
  // Closes and renames over `target` in one step.
  void commit(const fs::path& target) {
    // The buffered bytes must reach the file before the target name points to it, or a reader
    // could open a short model.
    close();
    fs::rename(path_, target);
  }

 private:
  std::FILE* file_ = nullptr;
  fs::path path_;
};

std::string human_bytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 bytes gives "1.5KiB". The unit limit stops the division at TiB, so larger values just
  // show a larger number and the index stays inside the table.
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", bytes, units[unit]);
}

void throw_if_download_stopped(const std::stop_token& stop, std::string_view url) {
  if (stop.stop_requested()) throw DownloadStopped(fmt::format("Download of {} stopped", url));
}

// State shared by http_get and its two curl callbacks, which receive it as a plain pointer, so it
// must outlive the transfer. http_get initialises it by position: a field added or moved here must
// be matched there.
struct DownloadSink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
  std::string label;
  curl_off_t received = 0;
  bool show_progress = false;
  bool write_failed = false;
  std::stop_token stop;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const std::size_t bytes = size * count;
  // Returning fewer bytes than were offered makes curl end the transfer with a write error. The
  // flag lets http_get report the local file as the cause rather than the network.
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->write_failed = true;
    return 0;
  }
  EVP_DigestUpdate(sink->sha, data, bytes);
  sink->received += static_cast<curl_off_t>(bytes);
  return bytes;
}

// Also called about once a second while nothing arrives: a non-zero return ends the transfer.
int show_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<DownloadSink*>(user);
  // curl reports the non-zero return as CURLE_ABORTED_BY_CALLBACK, which http_get turns into
  // DownloadStopped.
  if (sink->stop.stop_requested()) return 1;
  if (sink->show_progress) {
    std::fprintf(stderr, "\r%s: %s / %s", sink->label.c_str(), human_bytes(now).c_str(),
                 human_bytes(total).c_str());
  }
  return 0;
}

std::string hex(const unsigned char* bytes, unsigned int n) {
  std::string text;
  for (unsigned int i = 0; i < n; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl's "host:port:address,..." entry for the host of `url`, with its addresses looked up where a
// stop ends the wait (lookup_host_addresses): curl then never runs its own resolver, whose thread
// an abort would wait for. None for an address literal, which needs no lookup.
CurlList pinned_addresses(const std::string& url, std::stop_token stop) {
  CurlList none(nullptr, curl_slist_free_all);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, such as 443 for https;
  // the entry built below needs an explicit port.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    // The host may already be allocated when the port query is the one that fails.
    curl_free(host);
    return none;  // curl refuses the URL itself, with its own message
  }
  const std::string name = host;
  const std::string port_text = port;
  curl_free(host);
  curl_free(port);
  if (name.starts_with('[')) return none;  // an IPv6 literal
  if (!runtime::find_program_on_path("getent")) {
    model_cache_logger.warning(
        "No getent program: curl looks up {} itself, and a stop waits for "
        "that lookup to end",
        name);
    return none;
  }
  const auto addresses = lookup_host_addresses(name, stop);
  // lookup_host_addresses hands an address literal back unchanged, so a single result equal to the
  // name means there is nothing to pin.
  if (addresses.size() == 1 && addresses.front() == name) return none;  // an IPv4 literal
  std::string entry = name + ":" + port_text + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // IPv6 addresses go in brackets, which keeps their colons apart from the ones that separate
    // host, port and address.
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
  }
  return CurlList(curl_slist_append(nullptr, entry.c_str()), curl_slist_free_all);
}

// Empties the body written so far (a redirect's) for the next response.
void restart_body(DownloadSink& sink) {
  // The order matters. Buffered bytes are flushed first so that they are cut off too, and the
  // stream is rewound because ftruncate leaves the file position where it was, which would put a
  // gap before the next body. The hash and the byte count restart with it, as both must cover the
  // final response alone.
  std::fflush(sink.file);
  if (::ftruncate(::fileno(sink.file), 0) != 0) sink.write_failed = true;
  std::rewind(sink.file);
  EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);
  sink.received = 0;
}

// Ten redirects are followed, so at most eleven requests are made; a redirect in the eleventh
// response is an error.
constexpr int kMaxRedirects = 10;

// GETs `url` into `file`; returns the body's SHA-256 in hex. TLS certificates are verified; only
// http and https are followed, each redirect's host looked up as the first one's. DownloadStopped
// once `stop` is requested, whatever the download waits on.
std::string http_get(const std::string& url, std::FILE* file, const std::string& label,
                     std::stop_token stop) {
  static std::once_flag curl_ready;
  // curl's global set-up runs once per process, even when several threads start their first
  // download together.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !sha) throw RuntimeError("Could not initialise the HTTP client");
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  DownloadSink sink{file, sha.get(), label, 0, ::isatty(STDERR_FILENO) == 1, false, stop};
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kNetworkTimeoutS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // no byte for 300 s: read time-out
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kNetworkTimeoutS);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, show_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // Needed even when no progress is printed: with the progress meter off, curl would not call
  // show_progress and a stop would go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Redirects are followed here, not by curl, so that each new host is looked up as above.
  std::string current = url;
  // curl keeps a pointer to this list instead of copying it, so it is held outside the loop and
  // set again for each hop before the transfer starts.
  CurlList pinned(nullptr, curl_slist_free_all);
  CURLcode code = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    pinned = pinned_addresses(current, stop);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    code = curl_easy_perform(c);
    long hop_status = 0;
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop_status);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Leaves the loop on a transfer error, on a status outside 300 to 399, or on a redirect status
    // without a target; the checks after the loop then judge the result.
    if (code != CURLE_OK || hop_status < 300 || hop_status >= 400 || location == nullptr) break;
    if (redirects == kMaxRedirects) {
      throw OSError(
          fmt::format("Download of {} failed: more than {} redirects", url, kMaxRedirects));
    }
    // The location text belongs to the curl handle and is valid until the next transfer, so it is
    // copied here.
    current = location;
    restart_body(sink);
  }
  if (sink.show_progress) std::fputc('\n', stderr);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before curl's own code, because a failed write also surfaces as a curl error with a
  // less precise message.
  if (sink.write_failed) throw OSError(fmt::format("Could not write the download of {}", url));
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    throw DownloadStopped(fmt::format("Download of {} stopped", url));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutError(fmt::format("Download of {} timed out: {}", url, error_text));
  }
  if (code != CURLE_OK) {
    throw OSError(fmt::format("Download of {} failed: {}", url,
                              error_text[0] != 0 ? error_text : curl_easy_strerror(code)));
  }
  // curl counts an HTTP error page as a successful transfer, so the status is tested separately.
  // The page has been written to the file by then, and the exception keeps callers from using it.
  if (status >= 400) {
    throw HTTPError(status, fmt::format("{} {} Error for url: {}", status,
                                        status < 500 ? "Client" : "Server", url));
  }
  // Stays negative when the server announced no length; the size comparison is then skipped and
  // only an empty body is refused.
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && announced != sink.received) {
    throw RuntimeError(
        fmt::format("Incomplete download of {}: {} of {} bytes", url, sink.received, announced));
  }
  if (sink.received == 0) throw RuntimeError(fmt::format("Empty download from {}", url));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_length);
  return hex(digest, digest_length);
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Copies the first ".onnx" member (archive order, any folder) of the archive into `out`.
void extract_first_onnx(const fs::path& archive_path, const std::string& url, std::FILE* out) {
  int code = 0;
  // The archive is only read, so its deleter discards the handle rather than closing it with a
  // write-back. ZIP_CHECKCONS asks libzip for extra consistency checks at opening.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  if (!archive) {
    throw RuntimeError(fmt::format("Downloaded archive from {} is not a valid ZIP file: {}", url,
                                   zip_error_text(code)));
  }
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive.get(), i, 0);
    if (name == nullptr || !ends_with(name, ".onnx")) continue;
    zip_stat_t stat;
    zip_stat_index(archive.get(), i, 0, &stat);
    // Declared after the archive and therefore closed before it, as an open member depends on its
    // archive.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive.get(), i, 0),
                                                              zip_fclose);
    if (!member) {
      throw RuntimeError(fmt::format("Could not read {} from the archive of {}: {}", name, url,
                                     zip_strerror(archive.get())));
    }
    std::vector<char> buffer(1 << 16);
    zip_uint64_t copied = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
      if (got < 0) {  // also a CRC mismatch at the end of the member
        throw RuntimeError(fmt::format("Corrupt member {} in the archive of {}: {}", name, url,
                                       zip_file_strerror(member.get())));
      }
      if (got == 0) break;
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out) !=
          static_cast<std::size_t>(got)) {
        throw OSError(fmt::format("Could not write the model extracted from {}", url));
      }
      copied += static_cast<zip_uint64_t>(got);
    }
    // The size is compared only when the archive records one. This catches a member that ends
    // early without a read error.
    if ((stat.valid & ZIP_STAT_SIZE) && copied != stat.size) {
      throw RuntimeError(fmt::format("Truncated member {} in the archive of {}", name, url));
    }
    return;
  }
  throw RuntimeError(fmt::format("No .onnx found in zip: {}", url));
}

// GETs `url` into `body` and closes it; RuntimeError when the body's SHA-256 is not `sha256`.
void fetch_checked(const std::string& url, TempFile& body, const std::optional<std::string>& sha256,
                   std::stop_token stop) {
  const std::string digest = http_get(url, body.file(), download_name(url), stop);
  // Flushes the body to disk, since extract_first_onnx opens it again by path. The digest covers
  // the body as received, so for an archive `sha256` is that of the ZIP, not of the model inside.
  body.close();
  if (sha256 && digest != *sha256) {
    throw RuntimeError(
        fmt::format("SHA-256 mismatch for {}: expected {}, got {}", url, *sha256, digest));
  }
}

// Callers hold the lock of `cached`. A plain model is renamed into place directly; an archive
// stays temporary while its model is extracted into a second temporary file, and that one is
// renamed. An exception at either stage leaves `cached` untouched.
void download_into(const std::string& url, const fs::path& cached,
                   const std::optional<std::string>& sha256, std::stop_token stop) {
  const fs::path folder = cached.parent_path();
  const std::string stem = cached.filename().string();
  const bool is_onnx = ends_with(download_name(url), ".onnx");
  model_cache_logger.info("Downloading model from {} ...", url);
  TempFile body(folder, stem, is_onnx ? ".tmp" : ".zip");
  fetch_checked(url, body, sha256, stop);
  if (is_onnx) {
    body.commit(cached);
    return;
  }
  TempFile model(folder, stem, ".onnx.tmp");
  extract_first_onnx(body.path(), url, model.file());
  model.commit(cached);
}

fs::path download_to_cache(const ModelSource& source, const std::optional<fs::path>& cache_dir,
                           std::stop_token stop) {
  const std::string url = effective_model_url(*source.url);
  const fs::path cached = cached_model_path(url, cache_folder(cache_dir));
  // Possible without the lock because a download gets this name only by rename, once complete.
  if (fs::exists(cached)) {
    model_cache_logger.info("Using cached model: {}", cached.string());
    return cached;
  }
  throw_if_download_stopped(stop, url);
  FileLock lock(cached.string() + ".lock", kLockTimeout, stop);
  // Another process may have finished the same download while this one waited for the lock.
  if (fs::exists(cached)) {
    model_cache_logger.info("Using cached model: {}", cached.string());
    return cached;
  }
  download_into(url, cached, source.sha256, stop);
  model_cache_logger.info("Model cached: {}", cached.string());
  return cached;
}

}  // namespace

fs::path default_model_cache_dir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the current directory, so the cache then depends on where
  // the program was started.
  const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path();
  return base / ".cache" / "tamseltracker" / "models";
}

std::string effective_model_url(const std::string& url) {
  const char* base_env = std::getenv("QUILTRA_MODEL_BASE_URL");
  if (base_env == nullptr || *base_env == '\0') return url;
  std::string base = base_env;
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    throw ValueError(
        fmt::format("QUILTRA_MODEL_BASE_URL must begin with http:// or https://, got '{}'", base));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  // The search starts after "://", so the first slash found begins the path. The base replaces
  // scheme and host while path and query stay: a base ending in "/mirror/" and a path "/a/b.zip"
  // give "/mirror/a/b.zip". A URL without a path gets "/".
  const auto path_begin = url.find('/', scheme_end + 3);
  return base + (path_begin == std::string::npos ? std::string("/") : url.substr(path_begin));
}

// Returns true only when this call fetched the file, and false when the target existed before or
// appeared during the wait for the lock. An existing target is not compared with `sha256`.
bool download_file(const std::string& url, const fs::path& target,
                   const std::optional<std::string>& sha256, std::stop_token stop) {
  if (fs::exists(target)) return false;
  throw_if_download_stopped(stop, url);
  // Made absolute first, because a bare file name has an empty parent path, which could not be
  // created or hold the temporary file.
  const fs::path folder = fs::absolute(target).parent_path();
  fs::create_directories(folder);
  FileLock lock(target.string() + ".lock", kLockTimeout, stop);
  if (fs::exists(target)) return false;
  TempFile body(folder, target.filename().string(), ".tmp");
  fetch_checked(url, body, sha256, stop);
  body.commit(target);
  return true;
}

// The first field given wins, in the order local_path, hf_repo, url. A source with both hf_repo
// and url therefore fails at hf_repo, and an empty local_path counts as absent.
fs::path resolve_model_path(const ModelSource& source, const std::optional<fs::path>& cache_dir,
                            std::stop_token stop) {
  if (source.local_path && !source.local_path->empty()) {
    // The weakly canonical form accepts a path that does not exist, so a missing model reaches the
    // error below with its full path.
    const fs::path path = fs::weakly_canonical(fs::absolute(*source.local_path));
    if (!fs::exists(path))
      throw FileNotFoundError(fmt::format("Local model not found: {}", path.string()));
    return path;
  }
  if (source.hf_repo) {
    throw RuntimeError(
        "A Hugging Face Hub client is required for hub downloads (hf_repo), and this build has "
        "none; give the model by url or local_path.");
  }
  if (source.url) return download_to_cache(source, cache_dir, stop);
  throw ValueError("ModelSource must specify one of: local_path, hf_repo, url");
}

namespace {

// Runs `load`, turning a reported file fault into the error it carries.
void load_reporting_faults(const std::function<void(const fs::path&)>& load, const fs::path& path) {
  try {
    load(path);
  } catch (const ModelFileFault& fault) {
    std::rethrow_exception(fault.error);
  }
}

// An exception_ptr can be inspected only by throwing it again, hence the rethrow and catch.
std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Downloads the cached file at `cached` again unless another process replaced it since `seen`. The
// old file stays aside until the new one is complete and is put back when the download fails.
void refetch(const ModelSource& source, const fs::path& cached, fs::file_time_type seen,
             std::stop_token stop) {
  FileLock lock(cached.string() + ".lock", kLockTimeout, stop);
  std::error_code error;
  // `seen` is the modification time from before the failed load. A different time means another
  // process has already replaced the file, so the caller just loads again.
  if (fs::last_write_time(cached, error) != seen && !error) return;  // already fetched again
  const fs::path aside = cached.string() + ".old";
  fs::rename(cached, aside);
  try {
    download_into(effective_model_url(*source.url), cached, source.sha256, stop);
  } catch (...) {
    // Runs on any exception from the download. A failed restore is logged, not thrown, so that the
    // download's own error reaches the caller.
    fs::rename(aside, cached, error);
    if (error)
      model_cache_logger.error("Could not restore {}: {}", cached.string(), error.message());
    throw;
  }
  fs::remove(aside, error);
  model_cache_logger.info("Model cached: {}", cached.string());
}

}  // namespace

void load_model_with_refetch(const ModelSource& source,
                             const std::function<void(const fs::path&)>& load,
                             const std::optional<fs::path>& cache_dir, std::stop_token stop) {
  const fs::path path = resolve_model_path(source, cache_dir, stop);
  // Mirrors the precedence in resolve_model_path. Local files are excluded because a faulty one
  // belongs to the user and must not be replaced by a download.
  const bool from_cache = !(source.local_path && !source.local_path->empty()) && source.url;
  if (!from_cache) {
    load_reporting_faults(load, path);
    return;
  }
  // Read before the load: taken afterwards, it could belong to a file another process had just put
  // in place, and refetch would take that one for the faulty file.
  const fs::file_time_type seen = fs::last_write_time(path);
  try {
    load(path);
    return;
  } catch (const ModelFileFault& fault) {
    model_cache_logger.warning("Cached model {} is not a usable model ({}); downloading it again",
                               path.string(), what_of(fault.error));
    try {
      refetch(source, path, seen, stop);
    } catch (const std::exception& error) {
      model_cache_logger.warning("Could not download {} again ({}); the cached file is kept",
                                 path.string(), error.what());
      // The caller gets the loader's original error, which tells why the model is unusable; the
      // download error has gone to the log.
      std::rethrow_exception(fault.error);
    }
  }
  // Second and last attempt, on the replaced file; a fault here is reported without another
  // download.
  load_reporting_faults(load, path);
}

}  // namespace quiltra::tracking
