// The routers as the server mounts them: every request example the documentation shows is a body
// its route takes.

#include "server/app/routers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/api/http/request_model.h"
#include "server/app/web_app.h"

namespace quiltra::server {
namespace {

// The docs page checks an example against the request's schema and sends it as it stands: it
// parses with the route's own model, holds every name the schema requires and no name the schema
// does not declare.
TEST(Routers, EveryDocumentedExampleIsABodyItsRouteTakes) {
  auto flag = runtime::SharedFlag::create(0);
  WebApp app(
      runtime::WebAppState{
          flag, std::make_shared<runtime::WorkerRegistry>(flag, runtime::WorkerMode::THREAD), 0},
      CorsPolicy{});
  RouteTable table(1);
  for (const Router& router : app_routers(app)) table.mount(router);
  for (const Router& router : quiltra_routers(app)) table.mount(router, "/quiltra");
  for (const Router& router : tamselcam_routers(app)) table.mount(router, "/tamselcam");
  const Json& schemas = table.openapi()["components"]["schemas"];
  std::vector<std::string> with_examples;
  for (const auto& mounted : table.routes()) {
    const auto& model = mounted->route.body_model;
    if (!model || model->example.is_null()) continue;
    SCOPED_TRACE(mounted->full_path);
    with_examples.push_back(mounted->full_path);
    const BodyValidation read = validate_body(*model, model->example.dump(), true);
    EXPECT_TRUE(read.ok()) << read.errors.dump();
    const Json& schema = schemas[model->name];
    ASSERT_EQ(schema["example"], model->example);
    for (const auto& [name, value] : model->example.items()) {
      EXPECT_TRUE(schema["properties"].contains(name)) << name << " is not in the schema";
    }
    for (const Json& name : schema.value("required", Json::array())) {
      EXPECT_TRUE(model->example.contains(name.get<std::string>())) << name << " is missing";
    }
  }
  EXPECT_THAT(with_examples,
              ::testing::IsSupersetOf(
                  {"/quiltra/calibration/recording/calibrate", "/quiltra/mocap/recording/process",
                   "/quiltra/blender/export", "/tamselcam/camera/group/apply"}));
}

}  // namespace
}  // namespace quiltra::server
