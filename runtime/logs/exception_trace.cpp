/*
 * Turns the exception being handled into Python-style trace text. describe() unwinds nested
 * exceptions into a list of summaries, cause first, and current_exception_trace() prints that list
 * with the same call stack, captured once, ahead of each entry. exception_summary() builds the
 * same list but returns just its last entry, the outermost failure.
 */
#include "runtime/logs/exception_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

std::string demangle(const char* symbol) {
  int status = 0;
  // The demangler allocates its result with malloc, so free() has to release it. A symbol it
  // rejects is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

std::string stack_text(int skip_frames) {
  std::vector<void*> frames(64);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string text = "Traceback (most recent call last):\n";
  // backtrace() puts the innermost frame first, so counting down prints the oldest call first. The
  // extra 1 accounts for this function's own frame: with n = 10 and skip_frames = 1, frames 9 to 2
  // are printed.
  for (int i = n - 1; i >= skip_frames + 1; --i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0) continue;
    std::string file = info.dli_fname ? info.dli_fname : "?";
    std::string function = info.dli_sname ? demangle(info.dli_sname) : "?";
    text += fmt::format("  File \"{}\", in {}\n", file, function);
  }
  return text;
}

std::string summary_of(const std::exception& e) {
  return fmt::format("{}: {}", exception_kind_name(e), e.what());
}

// The failure's own line and the lines of the failures nested in it, outermost last (as Python
// prints a chain: the cause first).
void describe(const std::exception_ptr& error, std::vector<std::string>& chain) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested != nullptr && nested->nested_ptr()) {
      describe(nested->nested_ptr(), chain);
    }
    chain.push_back(summary_of(e));
  } catch (...) {
    chain.push_back("Exception: unknown failure");
  }
}

}  // namespace

// The pointer must not be null, because describe() rethrows it. Both of its catch branches append
// an entry, so back() has something to return.
std::string exception_summary(const std::exception_ptr& error) {
  std::vector<std::string> chain;
  describe(error, chain);
  return chain.back();
}

std::optional<std::string> current_exception_trace(int skip_frames) {
  auto error = std::current_exception();
  if (!error) return std::nullopt;
  std::vector<std::string> chain;
  describe(error, chain);
  std::string stack = stack_text(skip_frames);
  std::string text;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) {
      text += "\nThe above exception was the direct cause of the following exception:\n\n";
    }
    text += stack + chain[i];
  }
  return text;
}

}  // namespace quiltra::runtime
