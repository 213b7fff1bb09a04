/*
 * Answers which process and thread is running, for log records. The process name is one string
 * shared by all threads, so each read or write of it takes the same mutex and readers get a copy.
 * The thread name and cached id are thread-local and need no lock.
 */
#include "runtime/logs/process_identity.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quiltra::runtime {
namespace {

std::mutex& process_name_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& process_name() {
  static std::string name = "MainProcess";
  return name;
}

std::string default_thread_name() {
  auto tid = static_cast<std::int64_t>(::syscall(SYS_gettid));
  // On Linux the first thread's id equals the process id, which is how it is told from the others.
  return tid == ::getpid() ? "MainThread" : fmt::format("Thread-{}", tid);
}

thread_local std::string thread_name = default_thread_name();

}  // namespace

std::string current_process_name() {
  std::lock_guard lock(process_name_mutex());
  return process_name();
}

void set_current_process_name(std::string name) {
  std::lock_guard lock(process_name_mutex());
  process_name() = std::move(name);
}

bool is_main_process() {
  std::string name = current_process_name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "mainprocess";
}

std::int64_t current_thread_id() {
  thread_local const auto tid = static_cast<std::int64_t>(::syscall(SYS_gettid));
  return tid;
}

// The reference is to the calling thread's own string: a later rename changes it, and it ends with
// the thread.
const std::string& current_thread_name() { return thread_name; }

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 characters; the full name stays in the log records.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  thread_name = std::move(name);
}

}  // namespace quiltra::runtime
