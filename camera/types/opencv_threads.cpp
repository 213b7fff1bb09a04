/*
 * Sets OpenCV's thread count, raising values below one, since negatives restore OpenCV's default.
 */
#include "camera/types/opencv_threads.h"

#include <opencv2/core/utility.hpp>

namespace quiltra::camera {

void use_one_opencv_thread() { use_opencv_threads(1); }

void use_opencv_threads(int threads) { cv::setNumThreads(threads < 1 ? 1 : threads); }

}  // namespace quiltra::camera
