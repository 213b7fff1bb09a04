/*
 * Chooses the OpenCV capture back-end for the platform at compile time and pairs its id with the
 * registry's name. determine_opencv_camera_backend picks an id and passes it through
 * from_backend_id, so every result has been checked against the registry. Only the branch for
 * neither Windows nor Linux asks at run time which back-ends are supported.
 */
#include "camera/types/opencv_backend.h"

#include <algorithm>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <vector>

#include "camera/device_detection/camera_device_enumerator.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {
auto& opencv_backend_logger = runtime::get_logger("camera.core.types.opencv_backend");
}

OpenCVBackend OpenCVBackend::from_backend_id(int backend_id) {
  const auto api = static_cast<cv::VideoCaptureAPIs>(backend_id);
  std::string name = cv::videoio_registry::getBackendName(api);
  // OpenCV names an id it does not know "UnknownVideoAPI" with the number in brackets, so the
  // prefix is the test for a missing entry. CAP_ANY is exempt and never triggers the warning.
  if (backend_id != cv::CAP_ANY && name.starts_with("UnknownVideoAPI")) {
    opencv_backend_logger.warning("Unknown OpenCV backend id {}, falling back to CAP_ANY",
                                  backend_id);
    return OpenCVBackend{cv::CAP_ANY, cv::videoio_registry::getBackendName(cv::CAP_ANY)};
  }
  return OpenCVBackend{backend_id, std::move(name)};
}

OpenCVBackend determine_opencv_camera_backend() {
  OpenCVBackend backend;
#if defined(_WIN32)
  backend = OpenCVBackend::from_backend_id(cv::CAP_DSHOW);
#elif defined(__linux__)
  backend = OpenCVBackend::from_backend_id(cv::CAP_V4L2);
#else
  const std::vector<int> supported = supported_capture_backends();
  if (std::find(supported.begin(), supported.end(), static_cast<int>(cv::CAP_AVFOUNDATION)) !=
      supported.end()) {
    opencv_backend_logger.debug(
        "AVFoundation backend is supported. Using AVFoundation for camera capture on macOS.");
    backend = OpenCVBackend::from_backend_id(cv::CAP_AVFOUNDATION);
  } else {
    opencv_backend_logger.warning(
        "AVFoundation backend is not supported. Defaulting to first available backend reported");
    // front() on an empty vector is undefined, hence the check first.
    backend = OpenCVBackend::from_backend_id(supported.empty() ? static_cast<int>(cv::CAP_ANY)
                                                               : supported.front());
  }
#endif
  opencv_backend_logger.debug("Determined OpenCV backend: {} (ID: {})", backend.name, backend.id);
  return backend;
}

}  // namespace quiltra::camera
