#pragma once
// One capture device as the device control and the capture worker see it: OpenCV's VideoCapture
// operations (open, properties, grab, retrieve). Back ends: OpenCV itself and a synthetic camera.

#include <memory>
#include <opencv2/core/mat.hpp>

namespace quiltra::camera {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  virtual bool open(int camera_index, int backend_id) = 0;
  virtual bool is_opened() const = 0;
  virtual void release() = 0;
  // OpenCV property ids (cv::CAP_PROP_*); set answers whether the device took the value.
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual bool grab() = 0;
  // Decodes the grabbed frame into image, reusing its buffer when the size fits.
  virtual bool retrieve(cv::Mat& image) = 0;
  bool read(cv::Mat& image) { return grab() && retrieve(image); }
  // The back-end actually in use (OpenCV's id), for back-end specific handling such as V4L2 units.
  virtual int backend_id() const = 0;
};

// A synthetic camera for indexes below QUILTRA_SYNTHETIC_CAMERAS, else an OpenCV capture.
std::unique_ptr<CaptureDevice> make_capture_device(int camera_index);

}  // namespace quiltra::camera
