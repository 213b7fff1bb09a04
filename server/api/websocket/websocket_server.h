#pragma once
// The websocket the front end keeps open: per connection one relay that sends the tracker schemas
// first, then frames (payload, keypoints, images) one acknowledged frame at a time, progress
// messages, frame rates, log records and the application state, and that reads the client's
// acknowledgements and pings. Four tasks per connection run as coroutines on the event loop; one
// send lock keeps one write in flight. A failure of the connection itself ends that connection
// only; any other task failure sets the stop flag, which stops the whole system.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "runtime/ipc/shared_value.h"
#include "server/api/middleware/cors.h"
#include "server/api/websocket/relay_source.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quiltra::server {

struct WebsocketUpgrade;
class WorkLane;

inline constexpr std::int64_t BACKPRESSURE_RESET_THRESHOLD = 300;  // frames
inline constexpr std::size_t MAX_CLIENT_MESSAGE_BYTES = 1 << 20;   // larger: closed with 1009
inline constexpr std::chrono::milliseconds FRAMERATE_MESSAGE_INTERVAL{250};
// The log relay sleeps until a record is queued or the connection ends; this only bounds how late
// a stop flag set from elsewhere is seen.
inline constexpr std::chrono::seconds LOG_WAIT_LIMIT{10};

// Serves one upgrade request to its end: refuses it with 403 for an Origin that is not allowed or
// a Host that is not loopback (no Origin is fine), else accepts it and relays until the client
// leaves, the stop flag is set or the server exits (which closes the websocket with 1001).
// ValueError naming `global_kill_flag` when the flag is missing. A task failure other than the
// connection's own is passed on after the connection has been closed. Client messages larger than
// INLINE_BODY_BYTES are read on `large_messages` when given, never on the event loop.
boost::asio::awaitable<void> serve_websocket(std::shared_ptr<WebsocketUpgrade> upgrade,
                                             runtime::SharedFlag global_kill_flag, RelaySource& source,
                                             const CorsPolicy& cors, WorkLane* large_messages = nullptr);

}  // namespace quiltra::server
