/*
 * Hands the capture calls straight to one owned cv::VideoCapture; open() alone adds logic, storing
 * the requested backend id and turning an OpenCV exception into false.
 */
#pragma once
// CaptureDevice over OpenCV's VideoCapture (V4L2 on Linux, DirectShow/MSMF on Windows,
// AVFoundation on macOS).

#include <opencv2/videoio.hpp>

#include "camera/camera/capture_device.h"

namespace quiltra::camera {

class OpenCvCaptureDevice final : public CaptureDevice {
 public:
  bool open(int camera_index, int backend_id) override;
  bool is_opened() const override { return capture_.isOpened(); }
  void release() override { capture_.release(); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  bool grab() override { return capture_.grab(); }
  bool retrieve(cv::Mat& image) override { return capture_.retrieve(image); }
  int backend_id() const override { return backend_id_; }

 private:
  cv::VideoCapture capture_;
  // CAP_ANY until open() is called; afterwards the id last requested, even if that open failed.
  int backend_id_ = cv::CAP_ANY;
};

}  // namespace quiltra::camera
