/*
 * Checks camera ids, their JSON form, the virtual-device filter and both sources of devices, a
 * sysfs tree and synthetic cameras. The sysfs test builds its own tree in the temporary folder and
 * passes the root to the enumerator, so it needs no real camera. The synthetic test instead goes
 * through the whole detection call, steered by an environment variable.
 */
#include "camera/device_detection/detect_available_cameras.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include "camera/device_detection/camera_device_enumerator.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

TEST(CameraId, FromPathFromUsbIdsOrFromIndex) {
  EXPECT_EQ((CameraDeviceInfo{.index = 0, .name = "cam", .path = "/dev/video0"}.camera_id()),
            "03e8");
  // The hashed text here is "046d_0825_0": both ids in four-digit hex, then the index in decimal.
  EXPECT_EQ((CameraDeviceInfo{.index = 0, .name = "cam", .vendor_id = 0x046d, .product_id = 0x0825}
                 .camera_id()),
            "005b");
  EXPECT_EQ((CameraDeviceInfo{.index = 1, .name = "cam"}.camera_id()), "0001");
  // The empty path falls through to the index, and 26 is 0x1a.
  EXPECT_EQ((CameraDeviceInfo{.index = 26, .name = "cam", .path = ""}.camera_id()), "001a");
  // A vendor id alone is not enough for the USB form.
  EXPECT_EQ((CameraDeviceInfo{.index = 2, .name = "cam", .vendor_id = 0x046d}.camera_id()), "0002");
}

TEST(CameraDeviceInfo, JsonCarriesTheComputedId) {
  const nlohmann::ordered_json json = CameraDeviceInfo{.index = 1, .name = "cam"};
  EXPECT_EQ(
      json.dump(),
      R"({"index":1,"name":"cam","vendor_id":null,"product_id":null,"path":null,"backend_id":null,)"
      R"("backend_name":null,"camera_id":"0001"})");
}

TEST(CameraDetection, VirtualFilter) {
  const CameraDeviceInfo usb{.index = 0, .name = "HD Webcam", .vendor_id = 1, .product_id = 2};
  // Has both USB ids, so only the name can drop it; the capitals check that the match ignores
  // case.
  const CameraDeviceInfo virtual_cam{
      .index = 1, .name = "OBS VIRTUAL Camera", .vendor_id = 1, .product_id = 2};
  const CameraDeviceInfo no_ids{.index = 2, .name = "Built-in"};
  EXPECT_TRUE(keep_camera_device(usb, false));
  EXPECT_FALSE(keep_camera_device(virtual_cam, false));
  EXPECT_FALSE(keep_camera_device(virtual_cam, true));
  EXPECT_FALSE(keep_camera_device(no_ids, false));
  EXPECT_TRUE(keep_camera_device(no_ids, true));  // macOS reports no USB ids
}

// Builds a small copy of the sysfs video layout before each test and removes it afterwards.
class FakeSysfs : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("quiltra_sysfs_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // A USB camera with a capture node (index 0) and a metadata node (index 1), and a platform
    // device without USB ids.
    const fs::path usb = root_ / "devices/usb1/1-1";
    // The ids sit one folder above the interface folder that the nodes' device links point to, so
    // the enumerator has to look in a parent to find them.
    write(usb / "idVendor", "046d\n");
    write(usb / "idProduct", "0825\n");
    fs::create_directories(usb / "1-1:1.0");
    add_node("video0", "HD Webcam C270\n", "0\n", usb / "1-1:1.0");
    add_node("video1", "HD Webcam C270\n", "1\n", usb / "1-1:1.0");
    fs::create_directories(root_ / "devices/platform/vivid");
    add_node("video10", "vivid\n", "0\n", root_ / "devices/platform/vivid");
    // An entry with neither a name nor an index file, which the enumeration must leave out.
    fs::create_directories(root_ / "class/video4linux/not-a-video");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  void add_node(const std::string& node, const std::string& name, const std::string& index,
                const fs::path& device) {
    const fs::path folder = root_ / "class/video4linux" / node;
    write(folder / "name", name);
    write(folder / "index", index);
    fs::create_directory_symlink(device, folder / "device");
  }

  fs::path root_;
};

TEST_F(FakeSysfs, EnumeratesCaptureNodesWithUsbIds) {
  const auto devices = enumerate_v4l2_devices(root_ / "class/video4linux");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 0);
  EXPECT_EQ(devices[0].name, "HD Webcam C270");
  EXPECT_EQ(devices[0].vendor_id, 0x046d);
  EXPECT_EQ(devices[0].product_id, 0x0825);
  // The path names the node under /dev, even though the scanned tree lies elsewhere.
  EXPECT_EQ(devices[0].path, "/dev/video0");
  EXPECT_EQ(devices[0].backend_id, cv::CAP_V4L2);
  EXPECT_EQ(devices[1].index, 10);
  EXPECT_EQ(devices[1].name, "vivid");
  EXPECT_FALSE(devices[1].vendor_id);
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(enumerate_v4l2_devices(root_ / "missing").empty());
}

TEST(CameraDetection, SyntheticCamerasFromEnvironment) {
  setenv("QUILTRA_SYNTHETIC_CAMERAS", "3", 1);
  const auto cameras = detect_available_cameras();
  // Cleared before the first assertion, since a failed ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("QUILTRA_SYNTHETIC_CAMERAS");
  ASSERT_EQ(cameras.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cameras[i].index, i);
    EXPECT_EQ(cameras[i].name, "Synthetic Camera " + std::to_string(i));
    // Vendor id 0 is present, so these devices pass the default filter on platforms that require
    // USB ids.
    EXPECT_EQ(cameras[i].vendor_id, 0);
    EXPECT_EQ(cameras[i].product_id, i);
    EXPECT_EQ(cameras[i].path, "synthetic:" + std::to_string(i));
    EXPECT_EQ(cameras[i].backend_name, "V4L2");
  }
  // Comes from hashing the path "synthetic:0", which takes precedence over the ids.
  EXPECT_EQ(cameras[0].camera_id(), "f4f4");
}

}  // namespace
}  // namespace quiltra::camera
