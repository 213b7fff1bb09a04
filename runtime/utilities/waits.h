#pragma once
// The fixed waits of the polling loops. Each blocks the calling thread for the stated time; the
// forms for coroutines on the event loop are in runtime/utilities/async_waits.h.

#include <chrono>
#include <thread>

namespace quiltra::runtime {

inline void wait_1s() { std::this_thread::sleep_for(std::chrono::seconds(1)); }
inline void wait_100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
inline void wait_10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
inline void wait_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
inline void wait_10us() { std::this_thread::sleep_for(std::chrono::microseconds(10)); }

}  // namespace quiltra::runtime
