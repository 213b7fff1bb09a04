#include "camera/camera/opencv_capture_device.h"

#include "camera/camera/synthetic_camera.h"

namespace quiltra::camera {

bool OpenCvCaptureDevice::open(int camera_index, int backend_id) {
  backend_id_ = backend_id;
  try {
    return capture_.open(camera_index, backend_id);
  } catch (const cv::Exception&) {
    return false;  // a back-end that throws on a missing device counts as "not open"
  }
}

std::unique_ptr<CaptureDevice> make_capture_device(int camera_index) {
  if (camera_index >= 0 && camera_index < synthetic_camera_count()) {
    return std::make_unique<SyntheticCamera>();
  }
  return std::make_unique<OpenCvCaptureDevice>();
}

}  // namespace quiltra::camera
