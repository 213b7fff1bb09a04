/*
 * Adapts the application object to the interface the websocket relay reads from. Progress from the
 * recorded-video manager and the synchronisation jobs is gathered here into one list of JSON
 * messages; waiting, frame fetching and the state snapshot are passed straight on.
 */
#include "server/api/websocket/relay_source.h"

namespace quiltra::server {
namespace {

class ApplicationRelaySource final : public RelaySource {
 public:
  explicit ApplicationRelaySource(QuiltraApplication& application) : application_(application) {}

  std::vector<nlohmann::ordered_json> take_progress_messages() override {
    std::vector<nlohmann::ordered_json> messages;
    auto& posthoc = *application_.posthoc_pipeline_manager;
    // Queued updates are taken before evictions, so a pipeline's final message follows the
    // progress it queued earlier.
    for (const auto& record : posthoc.get_progress_updates()) messages.push_back(processing::to_json(record));
    for (const auto& record : posthoc.evict_completed()) messages.push_back(processing::to_json(record));
    for (const auto& message : application_.sync_job_manager->get_progress_updates()) {
      messages.push_back(message.to_json());
    }
    return messages;
  }

  boost::asio::awaitable<void> wait_for_realtime_result(double timeout_s) override {
    return application_.wait_for_realtime_result(timeout_s);
  }

  FrontendPayloads get_latest_frontend_payloads(
      const camera::LastFrameNumbers& taken,
      const camera::DisplayImageSizes& display_image_sizes) override {
    return application_.get_latest_frontend_payloads(taken, display_image_sizes);
  }

  nlohmann::ordered_json to_state_dict() override { return application_.to_state_dict(); }

 private:
  // Not owned: the application must outlive this source.
  QuiltraApplication& application_;
};

}  // namespace

std::unique_ptr<RelaySource> application_relay_source(QuiltraApplication& application) {
  return std::make_unique<ApplicationRelaySource>(application);
}

}  // namespace quiltra::server
