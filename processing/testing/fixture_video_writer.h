#pragma once
// Test-only: opens an OpenCV video writer whose output is the same bytes on every machine.

#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <string_view>

namespace quiltra::processing::test_support {

// x264 sizes its thread pool from the calling thread's CPU set when the encoder opens, and its
// output changes with the thread count; OpenCV's writer has no way to set that count. Opening the
// writer while this thread is held to one of its CPUs makes the encoder single-threaded, so a
// fixture video (and every figure measured on it) is the same on 2 cores as on 8.
inline bool open_fixture_video_writer(cv::VideoWriter& writer, const std::filesystem::path& path,
                                      std::string_view fourcc, double fps, cv::Size size) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool narrowed = pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) == 0;
  if (narrowed) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  const bool opened =
      writer.open(path.string(), cv::CAP_FFMPEG,
                  cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps, size);
  if (narrowed) pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  return opened;
}

}  // namespace quiltra::processing::test_support
