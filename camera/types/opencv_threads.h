#pragma once
// How many threads OpenCV's own pool may use in a process of the live path.

namespace quiltra::camera {

// Every process of the live path does one small job per frame beside the others: a capture worker
// and a camera node per camera, the inference node for the batch, the main process for the image
// message. A pool of
// OpenCV threads in each would only oversubscribe the processors: its idle threads spin between
// the frames, and every parallel step waits for its slowest thread, which a busy machine delays
// most. Process-wide; call once at start-up.
void use_one_opencv_thread();

// As many threads in OpenCV's pool as `threads` (at least one). Process-wide.
void use_opencv_threads(int threads);

}  // namespace quiltra::camera
