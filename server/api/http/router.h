#pragma once
// Routes grouped in routers (a path prefix and a documentation tag each) and the table of every
// mounted route. The table matches requests, checks their bodies and queries against the route's
// request model before the handler runs, runs asynchronous handlers on the event loop and plain
// ones on the worker pool, turns failure kinds into answers, and writes the OpenAPI document.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_types.h"
#include "server/api/http/request_model.h"
#include "server/api/http/work_lane.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quiltra::server {

// What a handler receives: the request, the validated body and query (fields under their
// snake_case names, defaults filled), and the path parameters ("/items/{item_id}").
struct RouteRequest {
  const HttpRequest& http;
  Json body = Json::object();
  Json query = Json::object();
  std::map<std::string, std::string> path_params;
  std::string url() const { return http.url(); }
};

// Where a plain handler runs. Quick routes (health, state, detection: constant cost) have threads
// of their own, so that they never wait behind routes whose cost grows with files (reading whole
// files, listing folders, copying videos) or that run a child program. Every lane is bounded and
// refuses requests beyond its bound with 503.
enum class RouteLane { QUICK, FILES, PROGRAMS };

using AsyncHandler = std::function<boost::asio::awaitable<HttpResponse>(RouteRequest&)>;
using PlainHandler = std::function<HttpResponse(RouteRequest&)>;

struct Route {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string path;    // relative to the router's prefix
  std::string summary;
  AsyncHandler async_handler;  // exactly one of the two is set
  PlainHandler plain_handler;
  std::optional<RequestModel> body_model;
  bool body_required = true;  // false: an empty body reads as {}
  std::vector<ModelField> query_params;
  Json response_schema = nullptr;  // the answer's schema in the document
  int success_status = 200;        // the status the document gives a successful answer
  bool include_in_schema = true;
  // Also refused cross-site when it is a GET (methods other than GET/HEAD/OPTIONS always are).
  bool changes_state = false;
  RouteLane lane = RouteLane::QUICK;  // plain handlers only; asynchronous ones run on the event loop
};

Route make_route(std::string method, std::string path, std::string summary = {});

class Router {
 public:
  Router(std::string prefix, std::vector<std::string> tags) : prefix_(std::move(prefix)), tags_(std::move(tags)) {}
  Route& add(Route route);
  const std::string& prefix() const { return prefix_; }
  const std::vector<std::string>& tags() const { return tags_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<std::string> tags_;
  std::vector<Route> routes_;
};

struct MountedRoute {
  std::string full_path;
  std::vector<std::string> tags;
  Route route;
};

// A guard returns an answer to refuse the request, nothing to let it go on.
using RequestGuard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
using StateChangeGuard = RequestGuard;

struct OpenApiInfo {
  std::string title;
  std::string version;
  std::string description;
};

class RouteTable {
 public:
  explicit RouteTable(std::size_t quick_threads = 4);

  // Adds the router's routes under `prefix` + the router's prefix; returns their full paths.
  std::vector<const MountedRoute*> mount(const Router& router, const std::string& prefix = "");
  const std::vector<std::unique_ptr<MountedRoute>>& routes() const { return routes_; }

  // Applied to routes that change state.
  void set_state_change_guard(StateChangeGuard guard) { guard_ = std::move(guard); }
  // Applied to every route (a Host that is not loopback, for instance).
  void set_route_guard(RequestGuard guard) { route_guard_ = std::move(guard); }
  void set_openapi_info(OpenApiInfo info) { openapi_info_ = std::move(info); }

  // The answer for a request: 404 for an unknown path, 405 for a known path with another method,
  // 422 with the problems for a body or query that fails its model (a body larger than
  // INLINE_BODY_BYTES is read off the event loop, in a lane of its own), 503 when the route's lane
  // is full; a request whose client has gone before its work starts is not run (499 in the log).
  // A route's HTTPException gives
  // its status; ValueError and FileNotFoundError give 400, LookupError (KeyError) 404, each with
  // the message as detail. Any other failure propagates to the caller.
  boost::asio::awaitable<HttpResponse> dispatch(const HttpRequest& request);

  // The lane where large bodies are parsed (websocket messages too).
  WorkLane& large_body_lane() { return bodies_; }

  // The OpenAPI document of every route included in the schema; built on the first call and kept.
  const Json& openapi();

 private:
  WorkLane& lane_of(RouteLane lane);

  std::vector<std::unique_ptr<MountedRoute>> routes_;
  StateChangeGuard guard_;
  RequestGuard route_guard_;
  OpenApiInfo openapi_info_;
  std::optional<Json> openapi_;
  WorkLane quick_;
  WorkLane files_;
  WorkLane programs_;
  WorkLane bodies_;
};

// Bodies up to this size are checked on the event loop: a bounded, small cost.
inline constexpr std::size_t INLINE_BODY_BYTES = 64 * 1024;

// Methods that change state by their nature.
bool is_unsafe_method(std::string_view method);

}  // namespace quiltra::server
