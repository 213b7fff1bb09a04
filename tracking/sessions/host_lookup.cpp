#include "tracking/sessions/host_lookup.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "tracking/sessions/file_lock.h"

namespace quiltra::tracking {
namespace {

// As long as a connection may take: the resolver's own time-outs end a lookup well before.
constexpr std::chrono::seconds kLookupLimit{300};

bool is_address_literal(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

}  // namespace

std::vector<std::string> lookup_host_addresses(const std::string& host, std::stop_token stop) {
  if (is_address_literal(host)) return {host};
  if (stop.stop_requested()) throw DownloadStopped(fmt::format("Lookup of {} stopped", host));
  // "ahosts" asks getaddrinfo, as a connection would; "--" keeps any name from reading as an
  // option.
  const std::vector<std::string> argv{"getent", "ahosts", "--", host};
  const auto looked_up = runtime::run_program(
      argv, {.time_limit = kLookupLimit, .stop = stop, .keep_output_bytes = 65536});
  if (looked_up.stopped) throw DownloadStopped(fmt::format("Lookup of {} stopped", host));
  if (looked_up.timed_out) {
    throw TimeoutError(
        fmt::format("Lookup of {} timed out after {} s", host, kLookupLimit.count()));
  }
  // One line per address and socket type: "<address> STREAM <name>".
  std::vector<std::string> addresses;
  std::istringstream lines(looked_up.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, socket_type;
    fields >> address >> socket_type;
    if (socket_type != "STREAM" || !is_address_literal(address)) continue;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  if (looked_up.exit_code != 0 || addresses.empty())
    throw OSError(fmt::format("Could not resolve host: {}", host));
  return addresses;
}

}  // namespace quiltra::tracking
