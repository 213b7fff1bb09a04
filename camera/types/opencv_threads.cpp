#include "camera/types/opencv_threads.h"

#include <opencv2/core/utility.hpp>

namespace quiltra::camera {

void use_one_opencv_thread() { cv::setNumThreads(1); }

}  // namespace quiltra::camera
