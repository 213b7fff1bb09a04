#pragma once
// Name lookups a stop can end at once. The C library's resolver cannot be interrupted: a lookup
// that waits on a silent name server (an offline machine, a captive portal) holds its thread for
// the resolver's whole time-out, and a download that used it could neither stop nor leave without
// a thread behind. The lookup runs in a child program instead, which a stop kills and reaps.

#include <stop_token>
#include <string>
#include <vector>

namespace quiltra::tracking {

// The addresses of `host` (IPv4 and IPv6 text, in the resolver's order, without repeats), as the
// system resolves them (its configuration and /etc/hosts, through the C library's resolver run by
// the `getent` program). An address literal is returned as it is. OSError "Could not resolve host:
// {host}" when nothing is found; DownloadStopped once `stop` is requested.
std::vector<std::string> lookup_host_addresses(const std::string& host, std::stop_token stop);

}  // namespace quiltra::tracking
