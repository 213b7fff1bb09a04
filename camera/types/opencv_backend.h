#pragma once
// The OpenCV capture back-end used to open and detect cameras on this platform.

#include <string>

namespace quiltra::camera {

struct OpenCVBackend {
  int id = 0;        // OpenCV's VideoCaptureAPIs value
  std::string name;  // the name OpenCV's back-end registry gives that id

  // The registry's name for the id; an id it cannot name becomes CAP_ANY after a warning.
  static OpenCVBackend from_backend_id(int backend_id);
  bool operator==(const OpenCVBackend&) const = default;
};

// DirectShow on Windows, V4L2 on Linux, AVFoundation on macOS when the enumerator supports it,
// else the enumerator's first back-end or CAP_ANY.
OpenCVBackend determine_opencv_camera_backend();

}  // namespace quiltra::camera
