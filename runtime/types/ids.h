#pragma once
// Names for the plain values the camera, tracking and processing code pass around, so a signature
// says what a value is.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quiltra::runtime {

class InterprocessQueue;  // runtime/ipc/interprocess_queue.h

using CameraIdString = std::string;                // four lower-case hexadecimal characters
using CameraGroupIdString = std::string;           // six characters of a random UUID
using CameraNameString = std::string;              // a camera's display name
using SharedMemoryName = std::string;              // a shared-memory block name
using CameraIndexInt = int;                        // a capture-device index
using CameraBackendInt = int;                      // a capture back-end id
using CameraBackendNameString = std::string;       // a capture back-end name
using CameraVendorIdInt = int;                     // a USB vendor id
using CameraProductIdInt = int;                    // a USB product id
using CameraDevicePathString = std::string;        // a capture device path
using FrameNumberInt = std::int64_t;               // a frame number (64-bit in records)
using MultiframeTimestampFloat = double;           // the timestamp of a multi-camera frame
using PipelineIdString = std::string;              // six characters of a random UUID
using TopicSubscriptionQueue = InterprocessQueue;  // the queue one subscriber of a topic reads
using TopicPublicationQueue = InterprocessQueue;   // the queue a publisher of a topic writes

// One sample of one image channel.
using IMAGE_DATA_DTYPE = std::uint8_t;
inline constexpr std::size_t BYTES_PER_MONO_PIXEL = sizeof(IMAGE_DATA_DTYPE);

}  // namespace quiltra::runtime
