/*
 * Builds a router with one GET route that asks the tracking layer for its usable providers on each
 * request, so the answer is not fixed when the router is made.
 */
#include "server/api/http/onnx_router.h"

#include <nlohmann/json.hpp>

#include "runtime/logs/logger.h"
#include "tracking/sessions/onnx_providers.h"

namespace quiltra::server {
namespace {

auto& onnx_router_logger = runtime::get_logger("server.api.http.onnx_router");

}  // namespace

Router make_onnx_router() {
  Router router("/onnx", {"Onnx"});
  Route providers = make_route("GET", "/execution_providers", "Get Available Execution Providers");
  // The call into the tracking layer is made inside the try, so a failure there is logged and
  // answered as 500 with the exception's own message.
  providers.plain_handler = [](RouteRequest&) {
    try {
      return json_response({{"available", tracking::usable_provider_names()}});
    } catch (const std::exception& error) {
      onnx_router_logger.exception("Error listing ONNX execution providers: {}", error.what());
      throw HTTPException(500, error.what());
    }
  };
  // Documents the answer built above; the key "available" must stay the same in both.
  providers.response_schema = {
      {"title", "AvailableExecutionProvidersResponse"},
      {"type", "object"},
      {"properties", {{"available", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"required", {"available"}}};
  router.add(std::move(providers));
  return router;
}

}  // namespace quiltra::server
