#pragma once
// At start, before the first request: commits and roll-backs that a crash interrupted in the data
// folders the server knows (the base folder, calibrations, the recordings folder and its takes)
// are completed, and hidden staging and backup folders left by processes that are gone removed.
// What it refuses (and leaves as it is) is logged as one line, however much there is.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>

namespace quiltra::server {

void recover_data_folders();
// The same on a thread of its own; a failure is logged and the start goes on.
boost::asio::awaitable<void> recover_data_folders_off_event_loop();

}  // namespace quiltra::server
