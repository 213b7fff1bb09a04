/*
 * Constructors of the two detector bases: each takes over the configuration and the session, then
 * refuses a null session, so a constructed detector holds one for its whole life.
 */
#include "tracking/detectors/detector.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

void require_session(const DetectorConfig& config, const std::shared_ptr<Session>& session) {
  if (!session) {
    throw TypeError(fmt::format("Detector '{}' needs a '{}' session, and none was given",
                                config.detector_type(), config.session_backend()));
  }
}

}  // namespace

ObjectDetector::ObjectDetector(std::shared_ptr<const ObjectDetectorConfig> config,
                               std::shared_ptr<Session> session)
    : config_(std::move(config)), session_(std::move(session)) {
  // Checks the members, since the parameters have been moved from by now; `config` itself must not
  // be null.
  require_session(*config_, session_);
}

KeypointDetector::KeypointDetector(std::shared_ptr<const KeypointDetectorConfig> config,
                                   std::shared_ptr<Session> session)
    : config_(std::move(config)), session_(std::move(session)) {
  require_session(*config_, session_);
}

}  // namespace quiltra::tracking
