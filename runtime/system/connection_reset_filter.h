#pragma once
// Keeps connection-reset noise of the HTTP and websocket server's event loop out of the log. A peer
// that resets its TCP connection after an answer or a websocket close is normal, not an error.

#include <functional>
#include <string_view>
#include <system_error>

namespace quiltra::runtime {

// What the event loop reports: the error (may be empty) and a message describing the context.
using LoopErrorHandler = std::function<void(std::error_code error, std::string_view message)>;

// True for reports to drop: the error is a connection reset, or the message contains
// "connection_lost" in any case.
bool is_connection_reset_noise(std::error_code error, std::string_view message);

// The loop's error handler with the filter in front: noise is dropped, every other report goes to
// `previous`, or is logged at ERROR when there is none. Logs at DEBUG that it was registered.
LoopErrorHandler suppress_proactor_connection_reset(LoopErrorHandler previous = {});

}  // namespace quiltra::runtime
