// Building the live image message for 4 cameras at 1920x1080 shown at half size (960x540).
//   bench_frontend_payload_bench [messages=200]
// Prints milliseconds per message for create_frontend_payload beside a bare cv::resize +
// cv::imencode of the same images, run alternately in the same process (goal: at most 1.1 times
// the bare cost), and the heap allocations (operator new) per message after warm-up for both.
// OpenCV allocates inside cv::imencode and cv::resize on every call; the builder's own share is
// the difference between the two counts (goal: 0).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "camera/types/frontend_payload.h"

namespace {

// Counts calls from every thread of the process. Relaxed order is enough, as the counter guards no
// other data. Memory taken straight from malloc is not counted.
std::atomic<std::int64_t> allocations{0};

// Shared by all the operator new forms below. A size of 0 becomes 1, because malloc(0) may return
// null, which would be taken for a failure here.
void* counted_allocation(std::size_t size, std::size_t alignment = 0) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become 128. The default alignment of 0 goes to malloc.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// These replace the global operators for the whole program, so they have to stand outside any
// namespace. Plain, array and aligned forms are all replaced, so that each kind of allocation is
// counted once.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_allocation(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_allocation(size, static_cast<std::size_t>(a));
}
// Memory from malloc and from aligned_alloc is both released by free, so every delete form can
// ignore size and alignment. Keep them paired with the forms above: a block must not reach a
// different allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace quiltra::camera;
using Clock = std::chrono::steady_clock;
using quiltra::bench::median;

constexpr int CAMERAS = 4;
constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// Something like a camera image: shaded background, shapes and a little sensor noise, so the JPEG
// encoder does realistic work.
cv::Mat scene(int seed) {
  cv::Mat image(HEIGHT, WIDTH, CV_8UC3);
  for (int y = 0; y < HEIGHT; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < WIDTH; ++x) {
      // The integer shading stays within a byte: the first channel runs from 60 to 139, the second
      // from 70 to 159, the third from 90 to 129.
      row[x] = cv::Vec3b(static_cast<std::uint8_t>(60 + x * 80 / WIDTH),
                         static_cast<std::uint8_t>(70 + y * 90 / HEIGHT),
                         static_cast<std::uint8_t>(90 + (x + y) * 40 / (WIDTH + HEIGHT)));
    }
  }
  // The same seed draws the same shapes and noise, so runs encode identical images, while each
  // camera gets its own.
  cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
  for (int i = 0; i < 40; ++i) {
    const cv::Point center(rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT));
    const cv::Scalar color(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    if (i % 2 == 0) {
      cv::circle(image, center, rng.uniform(20, 200), color, cv::FILLED, cv::LINE_AA);
    } else {
      // Shapes may reach past the border; OpenCV clips them.
      cv::rectangle(image, cv::Rect(center, cv::Size(rng.uniform(20, 300), rng.uniform(20, 300))),
                    color, cv::FILLED);
    }
  }
  cv::Mat noise(HEIGHT, WIDTH, CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 4);
  // cv::add saturates, so bright pixels stop at 255 instead of wrapping round to dark ones.
  cv::add(image, noise, image);
  cv::putText(image, fmt::format("camera.id{}.idx{}.fr{}", seed, seed, 1234), {30, 60},
              cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(255, 255, 255), 3);
  return image;
}

// Needs at least one value; main makes sure of that by running each loop at least once.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and so becomes one message.
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warm_up = 10;

  KeyedList<FrameRecord> frames;
  std::vector<cv::Mat> images;
  DisplayImageSizes display_sizes;
  for (int i = 0; i < CAMERAS; ++i) {
    const std::string id = fmt::format("{:04x}", 0xa0 + i);
    images.push_back(scene(i));
    FrameRecord record(FrameRecordLayout{HEIGHT, WIDTH, 3});
    // The record's image has the same size and type, so copyTo fills the record's own pixels
    // instead of allocating a new matrix.
    images.back().copyTo(record.image());
    set_frame_camera_id(record.metadata().camera_info, id);
    record.metadata().camera_info.camera_index = i;
    record.metadata().camera_info.rotation = -1;
    record.metadata().camera_info.color_channels = 3;
    record.metadata().frame_number = 1234;
    // The record is moved into the list, so its pixels and metadata have to be filled in before
    // this.
    frames.try_emplace(id, std::move(record));
    display_sizes[id] = DisplayImageSize{WIDTH / 2.0, HEIGHT / 2.0};
  }

  // The bare work: the same resize and encode, into buffers reused from call to call.
  std::vector<cv::Mat> resized(CAMERAS);
  std::vector<std::vector<std::uint8_t>> jpegs(CAMERAS);
  const std::vector<int> parameters(JPEG_ENCODING_PARAMETERS.begin(),
                                    JPEG_ENCODING_PARAMETERS.end());
  // Reset on each call, so after the loops it holds the JPEG total of one round, comparable with
  // one message.
  std::size_t bare_bytes = 0;
  const auto bare = [&] {
    bare_bytes = 0;
    for (int i = 0; i < CAMERAS; ++i) {
      cv::resize(images[i], resized[i], {WIDTH / 2, HEIGHT / 2}, 0, 0, cv::INTER_LINEAR);
      cv::imencode(".jpg", resized[i], jpegs[i], parameters);
      bare_bytes += jpegs[i].size();
    }
  };

  // Reused by the warm-up and the timed loop, so buffers grown during warm-up can serve again and
  // the timed messages show the steady state.
  FrontendImageMessage message;
  for (int i = 0; i < warm_up; ++i) {
    create_frontend_payload(message, frames, display_sizes);
    bare();
  }

  std::vector<double> builder_ms, bare_ms;
  std::int64_t builder_allocations = 0, bare_allocations = 0;
  // Builder and bare work alternate within each round, so a slow spell of the machine tends to hit
  // both and distorts their ratio less.
  for (int i = 0; i < messages; ++i) {
    std::int64_t before = allocations.load();
    auto start = Clock::now();
    create_frontend_payload(message, frames, display_sizes);
    // The clock stops before the counter is read. Growth of the timing vector falls inside the
    // counted span, but bare_ms grows in the same steps, so it cancels out in the difference
    // printed last.
    builder_ms.push_back(ms_since(start));
    builder_allocations += allocations.load() - before;

    before = allocations.load();
    start = Clock::now();
    bare();
    bare_ms.push_back(ms_since(start));
    bare_allocations += allocations.load() - before;
  }

  // The form that returns a new byte vector per message.
  std::int64_t returning_allocations = 0;
  std::vector<double> returning_ms;
  // A quarter of the messages, at least one: 200 give 50, and 3 give 1.
  const int returning_messages = std::max(1, messages / 4);
  for (int i = 0; i < returning_messages; ++i) {
    const std::int64_t before = allocations.load();
    const auto start = Clock::now();
    // The result is freed at the end of the loop body, after the clock has stopped, so its release
    // is not part of the time.
    const FrontendImageMessage fresh = create_frontend_payload(frames, display_sizes);
    returning_ms.push_back(ms_since(start));
    returning_allocations += allocations.load() - before;
  }

  const double per_builder = static_cast<double>(builder_allocations) / messages;
  const double per_bare = static_cast<double>(bare_allocations) / messages;
  fmt::print("image message: {} cameras {}x{} shown at {}x{}, {} messages after {} warm-up\n",
             CAMERAS, WIDTH, HEIGHT, WIDTH / 2, HEIGHT / 2, messages, warm_up);
  // Takes off 48 bytes once and 56 per camera, 272 for four cameras, to leave the JPEG share that
  // the bare total is compared with.
  fmt::print("  message size {} bytes (JPEG {} bytes; bare JPEG {} bytes)\n",
             message.payload_bytes.size(), message.payload_bytes.size() - 48 - 56 * CAMERAS,
             bare_bytes);
  fmt::print("  create_frontend_payload (reused result): median {:.3f} ms, mean {:.3f} ms\n",
             median(builder_ms), mean(builder_ms));
  fmt::print("  create_frontend_payload (new result):    median {:.3f} ms, mean {:.3f} ms\n",
             median(returning_ms), mean(returning_ms));
  fmt::print("  bare cv::resize + cv::imencode:          median {:.3f} ms, mean {:.3f} ms\n",
             median(bare_ms), mean(bare_ms));
  // A ratio of two medians, not the median of per-round ratios; the mean beside it shows how much
  // single slow rounds weigh.
  fmt::print("  ratio to bare: {:.3f} (median), {:.3f} (mean); goal <= 1.1\n",
             median(builder_ms) / median(bare_ms), mean(builder_ms) / mean(bare_ms));
  fmt::print(
      "  allocations per message (operator new): builder {:.2f}, new-result form {:.2f}, "
      "bare {:.2f}\n",
      per_builder, static_cast<double>(returning_allocations) / returning_messages, per_bare);
  // Both counts include what OpenCV allocates for the same resize and encode, so subtracting
  // leaves the builder's share: 30.00 against 30.00 would print 0.00.
  fmt::print("  allocations of the builder beyond OpenCV's own: {:.2f} per message (goal 0)\n",
             per_builder - per_bare);
  return 0;
}
