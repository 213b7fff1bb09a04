// The tool routes of the built `quiltra` program over HTTP: the ONNX Runtime providers and the
// FFmpeg check.

#include <gtest/gtest.h>

#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

TEST_F(QuiltraProcessTest, OnnxProvidersOfThisBuild) {
  auto server = start();
  auto answer = testing::http_request(PORT, "GET", "/quiltra/onnx/execution_providers");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"available":["cpu"]})");
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
