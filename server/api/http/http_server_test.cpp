// The HTTP layer driven over loopback as a client would: request models, failure kinds, limits,
// CORS and cross-site refusals, the documentation, and the request-logging lines.

#include "runtime/errors.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/logs/log_dispatch.h"
#include "server/api/http/docs_routes.h"
#include "server/api/http/http_server.h"
#include "server/api/http/http_test_client.h"
#include "server/api/http/json_body.h"
#include "server/app/web_app.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
using testing::http_request;
using testing::ClientResponse;

using CapturingHandler = test_helpers::CapturingLogHandler;

// Routes for the suite, mounted below "/test". Each one isolates a behaviour: "/items" the body
// model, "/fail/{kind}" the mapping of exceptions to statuses, "/pause" the guard on a GET that
// changes state, "/hidden" a route left out of the schema.
Router make_test_router() {
  Router router("/test", {"Test"});
  RequestModel item;
  item.name = "ItemRequest";
  // The "Unknown" case below depends on this: the extra key "colour" has to come back as
  // extra_forbidden.
  item.forbid_extra = true;
  // "name" has no default and is therefore required; "count" falls back to 1. The third field has
  // a second name, "recordingFolderPath", which clients may send in place of the field name.
  item.fields = {
      make_field("name", FieldType::STRING),
      make_field("count", FieldType::INTEGER, Json(1)),
      make_field("recording_folder_path", FieldType::STRING, Json(""), "recordingFolderPath"),
  };
  Route echo = make_route("POST", "/items", "Echo an item");
  echo.body_model = item;
  // Returns the body as the route received it, after checking, so a test can see the defaults and
  // field names that a handler works with.
  echo.plain_handler = [](RouteRequest& request) { return json_response(request.body); };
  router.add(std::move(echo));

  Route fail = make_route("POST", "/fail/{kind}", "Fail by kind");
  // The co_return at the end makes this lambda a coroutine, so the exceptions surface when the
  // server awaits it and not at the call. An unknown kind falls through to a 200 with true.
  fail.async_handler = [](RouteRequest& request) -> asio::awaitable<HttpResponse> {
    const std::string kind = request.path_params.at("kind");
    if (kind == "value") throw ValueError("bad value");
    if (kind == "missing_file") throw FileNotFoundError("no such file");
    if (kind == "key") throw KeyError("no such id");
    if (kind == "conflict") throw HTTPException(409, "already holds videos");
    if (kind == "running") throw HTTPException(425, "still running");
    if (kind == "crash") throw RuntimeError("boom");
    co_return json_response(true);
  };
  router.add(std::move(fail));

  Route pause = make_route("GET", "/pause", "A GET that changes state");
  // Puts this GET under the same cross-site check as a POST. Without the mark it would count as a
  // plain read, which foreign origins may request.
  pause.changes_state = true;
  pause.plain_handler = [](RouteRequest&) { return json_response(true); };
  router.add(std::move(pause));

  Route hidden = make_route("GET", "/hidden");
  // The route still answers with 200; it is just missing from /openapi.json.
  hidden.include_in_schema = false;
  hidden.plain_handler = [](RouteRequest&) { return json_response(true); };
  router.add(std::move(hidden));
  return router;
}

// One app, one server and one loop thread serve the whole suite, so the members are static and
// state left in the app by one test is seen by the next. Only the captured log lines are reset
// between tests.
class HttpServerTest : public ::testing::Test {
 protected:
  // Order matters: the log handler is in place before the app is built, the test routes are
  // mounted before the loop thread can look any up, and listen() supplies the port before the
  // first request is sent.
  static void SetUpTestSuite() {
    capture = std::make_shared<CapturingHandler>();
    runtime::replace_root_handlers({capture});
    runtime::set_root_level(0);
    auto flag = runtime::SharedFlag::create(0);
    // release() hands the app to the static raw pointer, so TearDownTestSuite has to delete it.
    // The app and its worker registry share the same flag.
    app = create_web_app(flag, std::make_shared<runtime::WorkerRegistry>(flag, runtime::WorkerMode::THREAD), 0).release();
    app->routes.mount(make_test_router());
    io_context = new asio::io_context();
    HttpServerOptions options;
    // 1 MiB (1,048,576 bytes) lies between the two kinds of large body used below: the
    // 900,001-byte array must get through to the model check, while an announced 104,857,600 bytes
    // must be refused.
    options.max_body_bytes = 1 << 20;
    server = new HttpServer(*io_context, [](const HttpRequest& request) { return app->handle(request); }, options);
    port = server->listen();
    // The test client blocks on its socket, so the loop needs a thread of its own. run() returns
    // once nothing is pending, which is why listen() comes first.
    loop = new std::thread([] { io_context->run(); });
  }
  // Undoes the setup from the outside in. The join has to come before the deletes because the loop
  // thread uses the server and io_context until run() returns; the app goes last because the
  // server's handler calls it.
  static void TearDownTestSuite() {
    server->request_exit();
    loop->join();
    delete loop;
    delete server;
    delete io_context;
    delete app;
    runtime::replace_root_handlers({});
  }
  // Without this, a line logged by an earlier test could satisfy logged() or break a check that a
  // line is absent.
  void SetUp() override { capture->clear(); }

  // Looks for the text inside single messages. A multi-line body is found because it belongs to
  // one message; text spread over two messages is not.
  static bool logged(const std::string& text) {
    for (const auto& message : capture->messages()) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A server that no longer answers gives status 0 from http_request, so this fails and does not
  // throw.
  static void expect_alive() { EXPECT_EQ(http_request(port, "GET", "/health").status, 200); }

  static inline std::shared_ptr<CapturingHandler> capture;
  static inline WebApp* app = nullptr;
  static inline asio::io_context* io_context = nullptr;
  static inline HttpServer* server = nullptr;
  static inline std::thread* loop = nullptr;
  static inline int port = 0;
};

// One refused body and the first problem expected for it. A null loc means that the location is
// not compared.
struct BadBody {
  std::string name;
  std::string body;
  std::string type;  // of the first problem
  nlohmann::ordered_json loc;
};

TEST_F(HttpServerTest, BadBodiesAre422WithTheProblemsAndTheServerGoesOn) {
  // {"body", "name"} becomes the JSON array ["body", "name"]: nlohmann builds an object from a
  // braced list only when each element is itself a pair that starts with a string.
  const std::vector<BadBody> cases = {
      {"Malformed", R"({"name": )", "json_invalid", nullptr},
      {"NotAnObject", "[1, 2]", "model_attributes_type", {"body"}},
      {"Empty", "", "missing", {"body"}},
      {"Missing", R"({"count": 2})", "missing", {"body", "name"}},
      {"WrongType", R"({"name": 5})", "string_type", {"body", "name"}},
      {"Fraction", R"({"name": "a", "count": 2.5})", "int_from_float", {"body", "count"}},
      {"Unknown", R"({"name": "a", "colour": "red"})", "extra_forbidden", {"body", "colour"}},
      {"NullText", R"({"name": null})", "string_type", {"body", "name"}},
      {"BeyondADouble", R"({"name": "a", "count": -1e400})", "finite_number", {"body", "count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResponse answer = http_request(port, "POST", "/test/items", c.body);
    ASSERT_EQ(answer.status, 422) << answer.body;
    auto detail = answer.json().at("detail");
    // Stops here if detail is plain text, since indexing a JSON string with [0] would throw.
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail[0]["type"], c.type);
    if (!c.loc.is_null()) {
      EXPECT_EQ(detail[0]["loc"], c.loc);
    }
    EXPECT_TRUE(detail[0].contains("msg"));
  }
  expect_alive();
}

// Covers both spellings of the aliased field. Whichever one the client sends, the handler sees
// "recording_folder_path".
TEST_F(HttpServerTest, ValidBodiesReachTheRouteUnderTheirFieldNamesWithDefaults) {
  auto camel = http_request(port, "POST", "/test/items", R"({"name": "a", "recordingFolderPath": "/x"})");
  ASSERT_EQ(camel.status, 200) << camel.body;
  // Objects of ordered_json compare in order, so this also pins the order of the fields: as the
  // model declares them, with the default count of 1 in its place.
  EXPECT_EQ(camel.json(), nlohmann::ordered_json::parse(R"({"name": "a", "count": 1, "recording_folder_path": "/x"})"));
  auto snake = http_request(port, "POST", "/test/items", R"({"name": "b", "count": 3.0, "recording_folder_path": "/y"})");
  ASSERT_EQ(snake.status, 200) << snake.body;
  // 3.0 is accepted as an integer because it has no fraction, unlike the 2.5 refused above.
  // nlohmann treats 3 and 3.0 as equal, so this compares the value and not the number type.
  EXPECT_EQ(snake.json()["count"], 3);
  EXPECT_EQ(snake.json()["recording_folder_path"], "/y");
}

TEST_F(HttpServerTest, QueryValuesAreCheckedAgainstTheirTypes) {
  // Both values are wrong on purpose: two entries in detail show that checking goes on after the
  // first problem and reports them in one answer.
  auto answer = http_request(port, "POST", "/tamselcam/camera/detect?filter_virtual=perhaps&backend_id=v4l2");
  ASSERT_EQ(answer.status, 422);
  auto detail = answer.json()["detail"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["type"], "bool_parsing");
  EXPECT_EQ(detail[0]["loc"], nlohmann::ordered_json::parse(R"(["query", "filter_virtual"])"));
  EXPECT_EQ(detail[1]["type"], "int_parsing");
}

// The server runs in this process, so the route sees a variable set here. It is removed before the
// first ASSERT, because a failing ASSERT leaves the function and would keep it set for later
// tests.
TEST_F(HttpServerTest, CameraDetectionListsTheSyntheticCameras) {
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "3", 1);
  auto answer = http_request(port, "POST", "/tamselcam/camera/detect?filter_virtual=false");
  ::unsetenv("QUILTRA_SYNTHETIC_CAMERAS");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto cameras = answer.json()["cameras"];
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[2]["index"], 2);
  EXPECT_EQ(cameras[2]["camera_id"].get<std::string>().size(), 4u);
}

// ValueError and FileNotFoundError become 400, KeyError 404, and an HTTPException keeps the status
// it was thrown with. Any new kind needs a throw in make_test_router as well as a row here.
TEST_F(HttpServerTest, FailureKindsBecomeTheirStatusWithTheMessageAsDetail) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"value", 400, "bad value"},       {"missing_file", 400, "no such file"}, {"key", 404, "no such id"},
      {"conflict", 409, "already holds videos"}, {"running", 425, "still running"},
  };
  for (const auto& [kind, status, detail] : cases) {
    SCOPED_TRACE(kind);
    auto answer = http_request(port, "POST", "/test/fail/" + kind);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.json()["detail"], detail);
  }
  // A RuntimeError has no status of its own and ends as 500. The elapsed time stands between
  // "failed in " and "with exception", so the line is checked in two pieces around it.
  auto crash = http_request(port, "POST", "/test/fail/crash");
  EXPECT_EQ(crash.status, 500);
  EXPECT_TRUE(logged("ERROR Request EXCEPTION: POST http://localhost:" + std::to_string(port) +
                     "/test/fail/crash failed in "));
  EXPECT_TRUE(logged("with exception: RuntimeError: boom"));
  EXPECT_TRUE(logged("ERROR Traceback:\n"));
  expect_alive();
}

TEST_F(HttpServerTest, AnswersWith425LeaveNoRequestLogLine) {
  // The status is asserted first: if the route had not answered 425, the missing log line would
  // prove nothing.
  ASSERT_EQ(http_request(port, "POST", "/test/fail/running").status, 425);
  EXPECT_FALSE(logged("/test/fail/running"));
}

// The log is read as soon as the answer has arrived, so these checks rely on the lines being
// written before the server closes the connection.
TEST_F(HttpServerTest, RequestLogLinesShowTheBodyAndTheOutcome) {
  const std::string url = "http://localhost:" + std::to_string(port);
  http_request(port, "POST", "/test/items", R"({"name":"a"})");
  // A small JSON body re-written as json.dumps(indent=2) writes it (non-ASCII escaped).
  EXPECT_TRUE(logged("API Received request: POST " + url + "/test/items. Body:\n{\n  \"name\": \"a\"\n}"));
  EXPECT_TRUE(logged("API Handled Request: " + url + "/test/items processed in "));
  EXPECT_TRUE(logged("seconds and returned status code: 200"));
  http_request(port, "POST", "/test/items", R"({"name":"a", "n": [1, 2.50], "é": {}})");
  EXPECT_TRUE(logged("Body:\n{\n  \"name\": \"a\",\n  \"n\": [\n    1,\n    2.5\n  ],\n  \"\\u00e9\": {}\n}"));
  // Text that is not JSON is logged unchanged.
  http_request(port, "POST", "/test/items", "hello there");
  EXPECT_TRUE(logged("Body:\nhello there"));
  // The explicit length of 4 keeps the zero byte; built from the literal alone, the string would
  // end after two bytes. Bytes that are not text are logged as a count.
  http_request(port, "POST", "/test/items", std::string("\xff\xfe\x00\x01", 4));
  EXPECT_TRUE(logged("Body:\n<binary data, 4 bytes>"));
  http_request(port, "GET", "/no/such/route");
  EXPECT_TRUE(logged("API Received request: GET " + url + "/no/such/route. No body."));
  EXPECT_TRUE(logged("ERROR Request FAILED: GET " + url + "/no/such/route [404] in "));
  EXPECT_TRUE(logged("s - Error: {\"detail\":\"Not Found\"}"));
}

// Each body is otherwise acceptable enough that the folder is the first problem reported; the
// import case, for instance, also supplies its videoPaths.
TEST_F(HttpServerTest, RelativeRecordingFoldersAreRefusedOnEveryRouteThatTakesOne) {
  // A relative folder would name a folder below the server's working folder.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/quiltra/mocap/recording/process", R"({"mocapRecordingDirectory": "takes/run_1"})", "mocapRecordingDirectory"},
      {"/quiltra/calibration/recording/calibrate", R"({"calibrationRecordingDirectory": "takes/cal"})",
       "calibrationRecordingDirectory"},
      {"/quiltra/blender/export", R"({"recordingFolderPath": "takes/run_1"})", "recordingFolderPath"},
      {"/quiltra/blender/open", R"({"recordingFolderPath": "run_1"})", "recordingFolderPath"},
      {"/quiltra/mocap/recording/import", R"({"videoPaths": ["/v/a.mp4"], "baseDirectory": "takes"})",
       "baseDirectory"},
      {"/tamselcam/camera/group/all/record/start", R"({"recording_directory": "takes"})", "recording_directory"},
  };
  for (const auto& [path, body, field] : cases) {
    auto answer = http_request(port, "POST", path, body);
    ASSERT_EQ(answer.status, 422) << path << " " << answer.body;
    const auto problem = answer.json()["detail"][0];
    // loc[0] is the section, "body", and loc[1] the key under the name the client used, hence the
    // mix of camel case and snake case in the table.
    EXPECT_EQ(problem["loc"][1], field) << path;
    EXPECT_NE(problem["msg"].get<std::string>().find("must be an absolute path or begin with '~'"), std::string::npos)
        << path << " " << answer.body;
  }
}

// The connection comes over loopback in both requests and only the Host header differs, so the 403
// can come from nothing else. These are plain reads, which shows that the check is not limited to
// routes that change state.
TEST_F(HttpServerTest, EveryRouteRefusesAForeignHost) {
  for (const char* path : {"/health", "/quiltra/ffmpeg/detect", "/openapi.json", "/test/hidden"}) {
    auto refused = http_request(port, "GET", path, "", {{"Host", "rebound.example:" + std::to_string(port)}});
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(http_request(port, "GET", path, "", {{"Host", "127.0.0.1:" + std::to_string(port)}}).status, 200) << path;
  }
}

// Bodies meant to break the server: answered, and every log line stays bounded.
TEST_F(HttpServerTest, DeepAndHugeBodiesAreAnsweredAndLoggedBounded) {
  // 100,000 levels in 200,000 bytes, well below the body limit, so the nesting and not the size is
  // what gets refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string huge = "[";  // flat, 900 KB: re-formatted with indentation it would be several MB
  for (int i = 0; i < 100000; ++i) huge += "12345678,";
  // Turns the last comma into the closing bracket, which makes the text valid JSON of 1 + 100,000
  // * 9 = 900,001 bytes.
  huge.back() = ']';
  struct Case {
    std::string name, method, path, body;
    int status;
  };
  // The 404 and 405 rows have no body model to run, but their bodies are still logged and so need
  // the same bound.
  const std::vector<Case> cases = {
      {"DeepToBodyModel", "POST", "/test/items", deep, 422},
      {"DeepToUnknownPath", "POST", "/no/such/route", deep, 404},
      {"DeepToOtherMethod", "POST", "/health", deep, 405},
      {"DeepObjectsToBodyModel", "POST", "/test/items",
       std::string(50000, '{') + std::string(50000, '}'), 422},
      {"HugeToBodyModel", "POST", "/test/items", huge, 422},
      {"HugeInAFieldToBodyModel", "POST", "/test/items", R"({"name": )" + huge + "}", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case, including any from its closing /health request, which
    // has no body and so would lack the truncation mark expected below.
    capture->clear();
    auto answer = http_request(port, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_LT(answer.body.size(), 2 * MAX_ECHOED_CHARS);
    // Guards against an empty pass: if no "Received request" line were logged, the truncation
    // check in the loop would never run.
    bool received = false;
    for (const auto& message : capture->messages()) {
      // The extra 1000 characters leave room for what surrounds the echoed body, such as the
      // method, the address and the truncation note.
      EXPECT_LT(message.size(), MAX_ECHOED_CHARS + 1000) << message.substr(0, 200);
      if (message.find("Received request: ") != std::string::npos) {
        received = true;
        EXPECT_NE(message.find("... [truncated: "), std::string::npos) << message.substr(0, 200);
      }
    }
    EXPECT_TRUE(received);
    expect_alive();
  }
  // Each '[' is one byte, so 256 allowed levels fill bytes 0 to 255 and the 257th opens at byte
  // 256. The same offset appears in loc and in the message.
  auto too_deep = http_request(port, "POST", "/test/items", deep).json()["detail"][0];
  EXPECT_EQ(too_deep["type"], "json_invalid");
  EXPECT_EQ(too_deep["loc"], nlohmann::ordered_json::parse(R"(["body", 256])"));
  EXPECT_EQ(too_deep["ctx"]["error"], "JSON nested deeper than 256 levels at byte 256");
  // The array parses, so the complaint is about its type. The echoed input has a blank after each
  // comma that the request lacked, so it is re-written text and not a copy of the bytes.
  auto flat = http_request(port, "POST", "/test/items", huge).json()["detail"][0];
  EXPECT_EQ(flat["type"], "model_attributes_type");
  EXPECT_EQ(flat["input"].get<std::string>().substr(0, 20), "[12345678, 12345678,");
}

// A path that no route has gives 404; a known path asked with another method gives 405.
TEST_F(HttpServerTest, UnknownRoutesAre404AndOtherMethods405) {
  auto unknown = http_request(port, "GET", "/no/such/route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["detail"], "Not Found");
  EXPECT_EQ(http_request(port, "DELETE", "/health").status, 405);
}

TEST_F(HttpServerTest, OversizedBodiesAreRefusedAndTheServerGoesOn) {
  // 100 MB announced; the answer comes before the body is read.
  std::string request = "POST /test/items HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: 104857600\r\n\r\n" +
                        std::string(256 * 1024, ' ');
  // Sent raw because http_request always fills in the true length. Only 256 KB follow the headers,
  // so a server waiting for the full body would leave the client reading until its 60-second
  // timeout, with status 0.
  auto answer = testing::parse_answer(testing::exchange_raw(port, request));
  EXPECT_EQ(answer.status, 413);
  EXPECT_NE(answer.body.find("detail"), std::string::npos);
  // Garbage instead of HTTP.
  auto garbage = testing::parse_answer(testing::exchange_raw(port, "\x16\x03\x01 not http at all\r\n\r\n"));
  // Even input that cannot be parsed gets a proper HTTP answer; a connection closed without one
  // would show as status 0.
  EXPECT_EQ(garbage.status, 400);
  expect_alive();
}

TEST_F(HttpServerTest, OpenApiListsMountedRoutesAndHidesHiddenOnes) {
  auto answer = http_request(port, "GET", "/openapi.json");
  ASSERT_EQ(answer.status, 200);
  auto document = answer.json();
  EXPECT_EQ(document["info"]["title"], "Quiltra API 💀✨");
  EXPECT_EQ(document["info"]["version"], "v2.0.0-alpha.26");
  // A const reference into document: nlohmann's const operator[] does not add missing keys, so
  // each key read through it must exist.
  const auto& paths = document["paths"];
  for (const char* path : {"/health", "/shutdown", "/tamselcam/camera/detect", "/tamselcam/camera/microphone/detect",
                           "/tamselcam/camera/group/apply", "/tamselcam/camera/group/all/record/start",
                           "/tamselcam/camera/group/all/record/stop", "/tamselcam/camera/group/close/all",
                           "/tamselcam/camera/group/all/pause_unpause", "/test/items", "/test/fail/{kind}"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  // These paths are served but kept out of the schema.
  for (const char* path : {"/", "/favicon.ico", "/docs", "/openapi.json", "/test/hidden"}) {
    EXPECT_FALSE(paths.contains(path)) << path;
  }
  EXPECT_EQ(paths["/health"]["get"]["summary"], "Health check");
  EXPECT_EQ(paths["/tamselcam/camera/detect"]["post"]["tags"], nlohmann::ordered_json::array({"Cameras"}));
  EXPECT_EQ(paths["/tamselcam/camera/group/close/all"]["delete"]["summary"], "Close all camera groups");
  EXPECT_TRUE(document["components"]["schemas"].contains("StartRecordingRequest"));
  EXPECT_TRUE(document["components"]["schemas"]["CameraGroupCreateRequest"].contains("example"));
  const auto& item = document["components"]["schemas"]["ItemRequest"];
  // Fields with a default are not listed as required, which leaves "name". The property below
  // appears under the name clients send, not the field name.
  EXPECT_EQ(item["required"], nlohmann::ordered_json::array({"name"}));
  EXPECT_TRUE(item["properties"].contains("recordingFolderPath"));
}

TEST_F(HttpServerTest, DocsPageRootRedirectAndIcon) {
  auto docs = http_request(port, "GET", "/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_NE(docs.body.find("<title>Quiltra API 💀✨</title>"), std::string::npos);
  EXPECT_EQ(docs.body.find("://"), std::string::npos) << "the page loads nothing from another address";
  auto root = http_request(port, "GET", "/");
  // The test client does not follow redirects, so the 307 and its location are visible here.
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.headers["location"], "/docs");
  auto icon = http_request(port, "GET", "/favicon.ico");
  ASSERT_EQ(icon.status, 200);
  // The length is given because the text starts with zero bytes; without it the expected string
  // would be empty.
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));
  // Placed after the checks that need no installed assets. GTEST_SKIP returns from the test, so
  // only the bundle check is left out.
  if (!swagger_ui_assets_folder()) GTEST_SKIP() << "swagger-ui-dist is not installed (scripts/install-deps)";
  auto bundle = http_request(port, "GET", "/docs/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_NE(bundle.body.find("SwaggerUIBundle"), std::string::npos);
}

TEST_F(HttpServerTest, CorsAnswersLoopbackOriginsOnly) {
  const std::vector<std::pair<std::string, std::string>> preflight_from_local = {
      {"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}};
  // A preflight is answered although "/test/items" has no OPTIONS route of its own.
  auto ok = http_request(port, "OPTIONS", "/test/items", "", preflight_from_local);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["access-control-allow-origin"], "http://localhost:5173");
  auto refused = http_request(port, "OPTIONS", "/test/items", "",
                              {{"Origin", "https://example.com"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(refused.status, 400);
  // count() and not [], which would insert an empty entry into the map. parse_answer stores header
  // names in lower case.
  EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);

  auto read_local = http_request(port, "GET", "/health", "", {{"Origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(read_local.headers["access-control-allow-origin"], "http://127.0.0.1:3000");
  // A foreign read is still answered with 200; the missing header is what makes a browser withhold
  // the answer from the page.
  auto read_foreign = http_request(port, "GET", "/health", "", {{"Origin", "https://example.com"}});
  EXPECT_EQ(read_foreign.status, 200);
  EXPECT_EQ(read_foreign.headers.count("access-control-allow-origin"), 0u);
}

// A foreign Origin, a cross-site Sec-Fetch-Site or a foreign Host is each enough for a 403 by
// itself. The body is valid, so the refusal cannot come from the model.
TEST_F(HttpServerTest, StateChangesFromOtherSitesAreRefused) {
  const std::string body = R"({"name": "a"})";
  EXPECT_EQ(http_request(port, "POST", "/test/items", body, {{"Origin", "https://example.com"}}).status, 403);
  EXPECT_EQ(http_request(port, "POST", "/test/items", body, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(http_request(port, "POST", "/test/items", body, {{"Host", "attacker.example:53117"}}).status, 403);
  EXPECT_EQ(http_request(port, "GET", "/test/pause", "", {{"Origin", "null"}}).status, 403);
  // Same machine, another port: the front end.
  EXPECT_EQ(http_request(port, "POST", "/test/items", body,
                         {{"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"}}).status,
            200);
  EXPECT_EQ(http_request(port, "GET", "/test/pause").status, 200);
  // "/shutdown" and the camera GET routes that change state are guarded the same way.
  for (const char* path : {"/shutdown", "/tamselcam/camera/group/all/record/stop", "/tamselcam/camera/group/all/pause_unpause"}) {
    EXPECT_EQ(http_request(port, "GET", path, "", {{"Origin", "https://example.com"}}).status, 403) << path;
  }
  EXPECT_EQ(http_request(port, "DELETE", "/tamselcam/camera/group/close/all", "", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
}

// Covers refusals by shape and by meaning: "ApplySharedDevice" is well-typed but gives two cameras
// the index 0, and "StartMicAsText" shows that the text "0" in a JSON body is not converted to a
// number.
TEST_F(HttpServerTest, CameraGroupRoutesRefuseBadInputBeforeTheyRun) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"ApplyMalformed", "/tamselcam/camera/group/apply", R"({"camera_configs": )"},
      {"ApplyEmpty", "/tamselcam/camera/group/apply", ""},
      {"ApplyNoCamera", "/tamselcam/camera/group/apply", R"({"camera_configs": {}})"},
      {"ApplyWrongType", "/tamselcam/camera/group/apply", R"({"camera_configs": {"a": {"camera_id": "a", "camera_index": "x"}}})"},
      {"ApplySharedDevice", "/tamselcam/camera/group/apply",
       R"({"camera_configs": {"a": {"camera_id": "a", "camera_index": 0}, "b": {"camera_id": "b", "camera_index": 0}}})"},
      {"StartNameWithSeparator", "/tamselcam/camera/group/all/record/start", R"({"recording_name": "../escape"})"},
      {"StartRelativeFolder", "/tamselcam/camera/group/all/record/start", R"({"recording_directory": "takes"})"},
      {"StartMicAsText", "/tamselcam/camera/group/all/record/start", R"({"mic_device_index": "0"})"},
      {"StartNotAnObject", "/tamselcam/camera/group/all/record/start", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http_request(port, "POST", c.path, c.body);
    ASSERT_EQ(answer.status, 422) << answer.body;
    EXPECT_FALSE(answer.json()["detail"][0]["msg"].get<std::string>().empty());
  }
  // Read straight from the app, which lives in this process; a 422 alone would not show that the
  // flag stayed clear.
  EXPECT_FALSE(runtime::is_set(app->state.global_kill_flag)) << "bad settings never stop the server";
  expect_alive();
}

// With no group present, stop returns an empty list, and pause and close succeed without doing
// anything. This holds only while no other test in the suite leaves a camera group in the shared
// app.
TEST_F(HttpServerTest, CameraGroupRoutesWithoutGroups) {
  auto stop = http_request(port, "GET", "/tamselcam/camera/group/all/record/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json(), nlohmann::ordered_json::array());
  EXPECT_EQ(http_request(port, "GET", "/tamselcam/camera/group/all/pause_unpause").body, "true");
  EXPECT_EQ(http_request(port, "DELETE", "/tamselcam/camera/group/close/all").body, "true");
  EXPECT_TRUE(logged("No camera groups to close."));
}

// Needs no server. Accepted are all of 127.x.x.x, [::1] and any letter case; refused are names
// that merely begin like a loopback address, schemes other than http and https, and a port that is
// not a number.
TEST(CorsPolicyTest, LoopbackOriginsAndHosts) {
  for (const char* origin : {"http://localhost", "http://localhost:5173", "https://127.0.0.1:8080", "http://127.1.2.3",
                             "http://[::1]:3000", "HTTP://LOCALHOST:1"}) {
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  }
  for (const char* origin : {"http://localhost.example.com", "http://127.0.0.1.nip.io", "file://", "null",
                             "http://10.0.0.1", "ws://localhost", "http://localhost:80x", "http://[::2]"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
  EXPECT_TRUE(is_loopback_host("localhost:53117"));
  EXPECT_FALSE(is_loopback_host("rebind.example:53117"));
  CorsPolicy policy({"app://quiltra"});
  EXPECT_TRUE(policy.is_allowed_origin("app://quiltra"));
  EXPECT_FALSE(policy.is_allowed_origin("app://other"));
}

}  // namespace
}  // namespace quiltra::server
