/*
 * Builds a router with one POST route, whose handler passes the event's type and payload to
 * track_event and ignores any outcome but an exception.
 */
#include "server/api/http/telemetry_router.h"

#include "server/pings/telemetry.h"

namespace quiltra::server {

Router make_telemetry_router() {
  Router router("/telemetry", {"Telemetry"});
  Route track = make_route("POST", "/track", "Record an anonymous telemetry event");
  RequestModel model{"TelemetryEventRequest",
                     {make_field("event_type", FieldType::STRING, std::nullopt, "eventType"),
                      make_field("payload", FieldType::OBJECT, Json(nullptr))}};
  // Index 1 is payload, by the order of the list above: a field inserted before it would take the
  // flag instead. A payload left out or sent as null reaches the handler as null.
  model.fields[1].nullable = true;
  model.aliases_only = true;  // the front end sends camelCase; "event_type" is an unknown key
  track.body_model = std::move(model);
  track.plain_handler = [](RouteRequest& request) {
    track_event(request.body["event_type"].get<std::string>(), request.body["payload"]);
    return json_response({{"ok", true}});
  };
  track.response_schema = {{"type", "object"}, {"properties", {{"ok", {{"type", "boolean"}}}}}};
  router.add(std::move(track));
  return router;
}

}  // namespace quiltra::server
