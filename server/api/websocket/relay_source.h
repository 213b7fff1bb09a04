#pragma once
// What the websocket relay reads from the running system: progress messages, frame packets and
// the state snapshot. In the server it is the application object; benchmarks and tests feed the
// relay from their own sources through the same interface.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/app/quiltra_application.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace quiltra::server {

class RelaySource {
 public:
  virtual ~RelaySource() = default;

  // Recorded-video progress (queued messages, then the final messages of pipelines removed now)
  // and synchronisation-job progress, each taken once.
  virtual std::vector<nlohmann::ordered_json> take_progress_messages() = 0;
  // Returns once a live pipeline has a result or after the time-out; never blocks the event loop.
  virtual boost::asio::awaitable<void> wait_for_realtime_result(double timeout_s) = 0;
  // Each camera group's newest frame not taken yet (`taken`: the last frame taken of each group).
  // FramesOutOfRange when a frame's ring slot was overwritten.
  virtual FrontendPayloads get_latest_frontend_payloads(
      const camera::LastFrameNumbers& taken,
      const camera::DisplayImageSizes& display_image_sizes) = 0;
  virtual nlohmann::ordered_json to_state_dict() = 0;
};

std::unique_ptr<RelaySource> application_relay_source(QuiltraApplication& application);

}  // namespace quiltra::server
