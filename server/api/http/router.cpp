/*
 * Matches a request to a mounted route, checks and runs it, and describes the routes as an OpenAPI
 * document. mount adds a router's routes to the table under a prefix; dispatch then finds the
 * route, asks the guards, validates query and body, and runs the handler, turning known exceptions
 * into error responses. Async handlers are awaited directly, while plain ones run in the work lane
 * their route names. The document is built from the same routes on demand and cached until the
 * next mount.
 */
#include "server/api/http/router.h"

#include "runtime/errors.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;

// Drops empty segments, so "/a//b/" gives a and b. At the end `slash` is the text's size and
// `start` passes it, which ends the loop, for an empty path too.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Gives a parameter the text in its place: "/takes/{id}" against "/takes/7" sets id to "7".
// `params` is written only on a match by segments; equal texts return before that, without
// parameters.
bool match_path(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  if (pattern == path) return true;
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (is_parameter(want[i])) {
      found[want[i].substr(1, want[i].size() - 2)] = have[i];
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  if (found.empty()) return false;  // same segments but not equal texts (trailing slash)
  params = std::move(found);
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Joins summary, path and method, which keeps ids apart when routes share a summary: "Stop Take"
// at "/x/stop" with POST gives "stop_take/x/stop_post". Only the first part has its other
// characters replaced by underscores.
std::string operation_id(const MountedRoute& mounted) {
  std::string id;
  for (char c : mounted.route.summary.empty() ? mounted.full_path : mounted.route.summary) {
    id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_');
  }
  return id + lower(mounted.full_path) + "_" + lower(mounted.route.method);
}

Json validation_error_schemas() {
  // An integer is allowed in loc because a JSON syntax error is located by its byte offset.
  Json location_items = {{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}};
  Json validation_error = {{"title", "ValidationError"}, {"type", "object"}};
  validation_error["properties"]["loc"] = {{"title", "Location"}, {"type", "array"}, {"items", location_items}};
  validation_error["properties"]["msg"] = {{"title", "Message"}, {"type", "string"}};
  validation_error["properties"]["type"] = {{"title", "Error Type"}, {"type", "string"}};
  validation_error["required"] = Json::array({"loc", "msg", "type"});
  Json http_validation_error = {{"title", "HTTPValidationError"}, {"type", "object"}};
  http_validation_error["properties"]["detail"] = {
      {"title", "Detail"}, {"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationError"}}}};
  Json schemas = Json::object();
  schemas["HTTPValidationError"] = http_validation_error;
  schemas["ValidationError"] = validation_error;
  return schemas;
}

}  // namespace

bool is_unsafe_method(std::string_view method) {
  // Lists the reading methods, so an unknown or lower-case method counts as unsafe.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

Route make_route(std::string method, std::string path, std::string summary) {
  Route route;
  route.method = std::move(method);
  route.path = std::move(path);
  route.summary = std::move(summary);
  return route;
}

// Returns the stored route so that the caller can set more on it. Changes have to come before
// mount, which makes its own entries.
Route& Router::add(Route route) {
  routes_.push_back(std::move(route));
  return routes_.back();
}

// Quick: constant-cost answers (health, state, detection). Files: listings, tables, bundles and
// copies whose cost grows with the files. Programs: Blender runs that last minutes. Each bound
// admits a front end's normal use many times over.
RouteTable::RouteTable(std::size_t quick_threads)
    : quick_("quick", {.threads = quick_threads, .max_requests = 64}),
      files_("file-reading", {.threads = 4, .max_requests = 16, .release_freed_memory = true}),
      programs_("child-program", {.threads = 4, .max_requests = 8, .release_freed_memory = true}),
      bodies_("large-body", {.threads = 2, .max_requests = 8, .release_freed_memory = true}) {}

WorkLane& RouteTable::lane_of(RouteLane lane) {
  switch (lane) {
    case RouteLane::FILES: return files_;
    case RouteLane::PROGRAMS: return programs_;
    case RouteLane::QUICK: break;
  }
  return quick_;
}

std::vector<const MountedRoute*> RouteTable::mount(const Router& router, const std::string& prefix) {
  std::vector<const MountedRoute*> mounted;
  for (const auto& route : router.routes()) {
    // Each entry has its own allocation, so the returned pointers stay valid while routes_ grows.
    auto entry = std::make_unique<MountedRoute>(MountedRoute{prefix + router.prefix() + route.path, router.tags(), route});
    mounted.push_back(entry.get());
    routes_.push_back(std::move(entry));
  }
  // The cached document lacks the new routes. References from an earlier openapi() call end here.
  openapi_.reset();
  return mounted;
}

// GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
// Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> RouteTable::dispatch(const HttpRequest& request) {
  const std::string path = request.path();
  const MountedRoute* found = nullptr;
  bool path_known = false;
  std::map<std::string, std::string> params;
  // The first entry with both path and method wins, so a literal path must be mounted before a
  // pattern that would also match it: "/takes/latest" before "/takes/{id}". path_known remembers a
  // match under another method, which makes the answer 405 instead of 404.
  for (const auto& entry : routes_) {
    std::map<std::string, std::string> candidate;
    if (!match_path(entry->full_path, path, candidate)) continue;
    path_known = true;
    if (entry->route.method == request.method) {
      found = entry.get();
      params = std::move(candidate);
      break;
    }
  }
  if (!found) {
    co_return path_known ? detail_response(405, "Method Not Allowed") : detail_response(404, "Not Found");
  }
  const Route& route = found->route;
  // Both guards come before validation, so a refused request costs no parsing. route_guard_ sees
  // each matched request, guard_ only those that may change state; changes_state brings in a route
  // whose method alone would not.
  if (route_guard_) {
    if (auto refusal = route_guard_(request)) co_return *refusal;
  }
  if (guard_ && (route.changes_state || is_unsafe_method(request.method))) {
    if (auto refusal = guard_(request)) co_return *refusal;
  }

  RouteRequest route_request{request, Json::object(), Json::object(), {}};
  route_request.path_params = std::move(params);
  std::optional<HttpResponse> invalid;
  // Query and body problems go into one list, so the client gets both kinds in a single 422. The
  // lambda refers to locals of this coroutine, so it has to be finished by the time dispatch
  // returns.
  auto validate = [&] {
    Json problems = Json::array();
    if (!route.query_params.empty()) {
      auto query = validate_query(route.query_params, request.query_string());
      for (auto& problem : query.errors) problems.push_back(std::move(problem));
      route_request.query = std::move(query.value);
    }
    if (route.body_model) {
      auto body = validate_body(*route.body_model, request.body, route.body_required);
      for (auto& problem : body.errors) problems.push_back(std::move(problem));
      route_request.body = std::move(body.value);
    }
    if (!problems.empty()) invalid = detail_response(422, problems);
  };
  // The query is bounded by the request-line limit; a large body is parsed, answered and let go
  // of in a lane of its own, never on the event loop.
  const bool large_body = route.body_model && request.body.size() > INLINE_BODY_BYTES;
  auto release_body = [&] { route_request.body = Json(); };
  if (large_body) {
    switch (co_await bodies_.run(validate, request.client_gone)) {
      case LaneOutcome::RAN:
        break;
      case LaneOutcome::BUSY:
        co_return bodies_.busy_response();
      case LaneOutcome::ABANDONED:
        co_return abandoned_response();
    }
  } else {
    validate();
  }
  if (invalid) co_return std::move(*invalid);  // a long list of problems is not copied

  HttpResponse response;
  // Covers the handler and the freeing of its body; an exception from a guard or from validation
  // is not translated. One that none of the clauses below matches goes on to the caller of
  // dispatch.
  try {
    if (route.async_handler) {
      response = co_await route.async_handler(route_request);
      // Freeing a large Json tree takes time too, so it is tried in the lane. On any outcome but
      // RAN the lane has not freed it, and it is freed here.
      if (large_body && co_await bodies_.run(release_body) != LaneOutcome::RAN) release_body();
    } else {
      WorkLane& lane = lane_of(route.lane);
      const LaneOutcome outcome = co_await lane.run(
          [&] {
            response = route.plain_handler(route_request);
            release_body();
          },
          request.client_gone);
      // A handler that did not run has not freed the body either, so a large one goes through
      // bodies_ before the busy or abandoned answer.
      if (outcome != LaneOutcome::RAN && large_body &&
          co_await bodies_.run(release_body) != LaneOutcome::RAN) {
        release_body();
      }
      if (outcome == LaneOutcome::BUSY) co_return lane.busy_response();
      if (outcome == LaneOutcome::ABANDONED) co_return abandoned_response();
    }
  } catch (const ClientGone&) {
    co_return abandoned_response();
  } catch (const HTTPException& error) {
    response = detail_response(error.status(), error.detail());
  } catch (const FileNotFoundError& error) {
    response = detail_response(400, error.what());
  } catch (const ValueError& error) {
    response = detail_response(400, error.what());
  } catch (const LookupError& error) {
    response = detail_response(404, error.what());
  }
  co_return response;
}
#pragma GCC diagnostic pop

// Built on the first call after a mount and then reused, so the reference holds until the next
// mount. Body models are keyed by name: of two different models with one name, only the last would
// stay in the document.
const Json& RouteTable::openapi() {
  if (openapi_) return *openapi_;
  Json paths = Json::object();
  Json schemas = Json::object();
  bool any_validation = false;
  for (const auto& entry : routes_) {
    const Route& route = entry->route;
    if (!route.include_in_schema) continue;
    Json operation = {{"tags", entry->tags}, {"summary", route.summary}, {"operationId", operation_id(*entry)}};
    Json parameters = Json::array();
    for (const auto& segment : split_path(entry->full_path)) {
      if (is_parameter(segment)) {
        // A path parameter cannot be left out, since the number of segments would no longer match,
        // so it is marked required.
        parameters.push_back({{"name", segment.substr(1, segment.size() - 2)}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
      }
    }
    for (const auto& param : route.query_params) {
      parameters.push_back({{"name", param.name}, {"in", "query"}, {"required", !param.default_value.has_value()}, {"schema", field_schema(param)}});
    }
    if (!parameters.empty()) operation["parameters"] = parameters;
    if (route.body_model) {
      schemas[route.body_model->name] = model_schema(*route.body_model);
      operation["requestBody"] = {
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + route.body_model->name}}}}}}},
          {"required", route.body_required}};
    }
    Json ok = {{"description", "Successful Response"}};
    // Status 204 means a response without a body, so no content is described.
    if (route.success_status != 204) {
      ok["content"] = {{"application/json", {{"schema", route.response_schema.is_null() ? Json::object() : route.response_schema}}}};
    }
    Json responses = {{std::to_string(route.success_status), ok}};
    // `parameters` also holds path parameters, so a route with only those is documented with 422
    // as well.
    if (route.body_model || !route.query_params.empty() || !parameters.empty()) {
      any_validation = true;
      responses["422"] = {{"description", "Validation Error"},
                          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    operation["responses"] = responses;
    // Routes that share a path add to one object, with a lower-case key per method as OpenAPI
    // names them.
    paths[entry->full_path][lower(route.method)] = operation;
  }
  if (any_validation) {
    // Kept in a named object because items() only refers to it; before C++23 a temporary would be
    // gone when the loop starts.
    const Json error_schemas = validation_error_schemas();
    for (const auto& [name, schema] : error_schemas.items()) schemas[name] = schema;
  }
  Json document = {{"openapi", "3.1.0"},
                   {"info", {{"title", openapi_info_.title}, {"description", openapi_info_.description}, {"version", openapi_info_.version}}},
                   {"paths", paths}};
  if (!schemas.empty()) document["components"] = {{"schemas", schemas}};
  openapi_ = std::move(document);
  return *openapi_;
}

}  // namespace quiltra::server
