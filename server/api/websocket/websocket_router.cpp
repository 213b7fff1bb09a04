/*
 * Binds the connect route to the relay. The route's handler starts one coroutine for each upgrade,
 * and that coroutine gives the relay its source, the stop flag, the cross-origin policy and the
 * work lane for large messages.
 */
#include "server/api/websocket/websocket_router.h"

#include "server/api/websocket/relay_source.h"
#include "server/api/websocket/websocket_server.h"
#include "server/app/quiltra_application.h"
#include "server/app/web_app.h"

namespace quiltra::server {

boost::asio::awaitable<void> websocket_server_connect(WebApp& app, std::shared_ptr<WebsocketUpgrade> upgrade) {
  // The relay gets only a reference to the source, so the source has to live in this coroutine's
  // frame until the co_await below is done.
  auto source = application_relay_source(get_quiltra_app());
  co_await serve_websocket(std::move(upgrade), app.state.global_kill_flag, *source, app.cors,
                           &app.routes.large_body_lane());
}

// The handler captures app by reference, so app must outlive the router and any copy of the
// handler.
WebsocketRouter websocket_router(WebApp& app) {
  return {"/websocket",
          {"Websocket"},
          {{"/connect",
            [&app](std::shared_ptr<WebsocketUpgrade> upgrade) {
              return websocket_server_connect(app, std::move(upgrade));
            },
            "The front end's one websocket. The server sends the tracker schemas first, then for "
            "every frame a JSON payload (\"message_type\": \"frontend_payload\"), with a live "
            "pipeline a binary keypoints message, and a binary image message last; besides them "
            "progress, frame rates, log records and the application state. The client "
            "acknowledges each image message it has shown with the text {\"frameNumber\": n} "
            "(optionally with \"displayImageSizes\": {camera id: {\"width\", \"height\"}}); the "
            "next frame is sent only after that acknowledgement. A text starting with \"ping\" is "
            "answered with \"pong\"."}}};
}

}  // namespace quiltra::server
