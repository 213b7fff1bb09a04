// The usage-ping client against a loopback collection stub written in Python, which checks every
// body and signature with Python's own json and hmac: batches, the flush on the 50th event,
// refusals that disable, failures that keep retrying with a bounded buffer, TLS verification;
// the user-id and opt-in files. The test program runs in a network namespace of its own where it
// can: nothing it sends could leave the machine in any case, every address is 127.0.0.1.

#include "server/pings/telemetry_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "server/pings/telemetry.h"
#include "testing/file_text.h"
#include "testing/ping_collector_stub.h"
#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

// The stub and the client are given the same text; with different ones the stub could not confirm
// a signature.
const std::string KEY = "3f2a9c7e1b4d8f60a5c3e7b9d1f2a4c68e0b3d5f7a9c1e2b4d6f8a0c2e4b6d8f";

using test_helpers::read_file;

// Both values describe the same event with the keys in a different order at each depth, so equal
// bodies prove that nested objects, even those inside arrays, are sorted.
TEST(TelemetryBatch, BodyIsCompactSortedAsciiAndTheSignatureIsHmacSha256) {
  const Json first = {
      {"payload", {{"b", 1}, {"a", {{"y", "caf\u00e9"}, {"x", {{{"d", 1}, {"c", 2}}}}}}}},
      {"event_type", "e"}};
  const Json second = {
      {"event_type", "e"},
      {"payload", {{"a", {{"x", {{{"c", 2}, {"d", 1}}}}, {"y", "caf\u00e9"}}}, {"b", 1}}}};
  const std::string expected =
      R"({"event_type":"e","payload":{"a":{"x":[{"c":2,"d":1}],"y":"caf\u00e9"},"b":1}})";
  EXPECT_EQ(telemetry_batch_body({first}), R"({"events":[)" + expected + "]}");
  EXPECT_EQ(telemetry_batch_body({first}), telemetry_batch_body({second}));
  // RFC 4231, test case 2.
  EXPECT_EQ(telemetry_signature("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TelemetryBatch, BackoffDoublesUpToFifteenMinutes) {
  std::vector<double> waits;
  for (int failures = 0; failures <= 6; ++failures)
    waits.push_back(backoff_seconds(60.0, failures));
  // Exact comparison is fine here, as 60 times a small power of two has no rounding. 60 × 16 = 960
  // is the first value cut to 900.
  EXPECT_EQ(waits, (std::vector<double>{60, 120, 240, 480, 900, 900, 900}));
}

TEST(TelemetryUserId, KeptWhenPresentReplacedWhenBlankAndAFailureWhenItCannotBeWritten) {
  test_helpers::ScratchFolder scratch("telemetry_uid");
  const auto file = scratch.path() / "nested" / "telemetry_uid";
  const std::string id = read_or_create_user_id(file);  // creates the folder too
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(read_file(file), id);
  EXPECT_EQ(read_or_create_user_id(file), id);
  // Only a line break is left in the file, which trims to nothing and so counts as having no id.
  std::ofstream(file) << "\n";
  const std::string replaced = read_or_create_user_id(file);
  EXPECT_NE(replaced, id);
  EXPECT_EQ(read_file(file), replaced);
  // Blanks around an id are ignored when it is read, so a hand-edited file keeps its id.
  std::ofstream(file) << "  kept-id \n";
  EXPECT_EQ(read_or_create_user_id(file), "kept-id");
  std::filesystem::create_directories(scratch.path() / "a_folder");
  // The path names a folder, so no id can be read from it or written to it.
  EXPECT_THROW(read_or_create_user_id(scratch.path() / "a_folder"), OSError);
}

// Gives each test its own folder, collector and client. The interval of 60 s is far longer than a
// test should last, so the posts seen come from the test's own track() and flush() calls and not
// from the timer.
class TelemetryClientTest : public ::testing::Test {
 protected:
  // The tests pass either one status that answers each post or a comma-separated list used up in
  // order. A certificate file makes the stub serve https.
  std::unique_ptr<test_helpers::PingCollectorStub> stub(const std::string& statuses,
                                                        const std::string& cert = "") {
    return std::make_unique<test_helpers::PingCollectorStub>(scratch_.path() / "posts.jsonl", KEY,
                                                             statuses, cert);
  }
  std::unique_ptr<TelemetryClient> client(const std::string& url, std::size_t batch_size = 50) {
    // The two extra slashes make each test depend on the constructor trimming them; the path
    // "/events" is checked in the first test.
    return std::make_unique<TelemetryClient>(url + "//", KEY, "quiltra", "v9",
                                             scratch_.path() / "telemetry_uid", 60.0, batch_size);
  }
  void SetUp() override { std::filesystem::create_directories(scratch_.path()); }
  test_helpers::ScratchFolder scratch_{"telemetry_client"};
};

TEST_F(TelemetryClientTest, TheFiftiethEventIsPostedAtOnceSignedAndCanonical) {
  auto collector = stub("200");
  auto pings = client(collector->base_url());
  // The keys are out of order and the characters take two, three and four bytes in UTF-8; the last
  // one needs a surrogate pair when escaped in JSON.
  pings->track("app_opened", {{"z", "\u00e9\u4e2d\U0001F600"}, {"a", nullptr}});
  // Adds 48 events to the first, so 49 are waiting, one short of a batch, and nothing may have
  // been posted.
  for (int i = 1; i < 49; ++i) pings->track("clicked");
  EXPECT_TRUE(collector->posts().empty());
  pings->track("clicked", Json::object());  // the 50th: flushed on this thread
  // No waiting is needed: track() returned only after its post had been answered.
  const auto posts = collector->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/events");
  EXPECT_EQ(posts[0]["content_type"], "application/json");
  EXPECT_TRUE(posts[0]["ascii"] && posts[0]["canonical"] && posts[0]["signature_ok"])
      << posts[0].dump();
  ASSERT_EQ(posts[0]["events"].size(), 50u);
  const auto& first = posts[0]["events"][0];
  EXPECT_EQ(first["event_type"], "app_opened");
  EXPECT_EQ(first["payload"], nlohmann::json({{"a", nullptr}, {"z", "\u00e9\u4e2d\U0001F600"}}));
  EXPECT_EQ(first["app_name"], "quiltra");
  EXPECT_EQ(first["app_version"], "v9");
  EXPECT_EQ(first["user_id"], pings->user_id());
  EXPECT_EQ(read_file(scratch_.path() / "telemetry_uid"), pings->user_id());
  EXPECT_TRUE(first["os_platform"].get<std::string>().starts_with("Linux "));
  EXPECT_TRUE(first["timestamp"].is_number_float());
  // The fraction is optional because utc_now() omits it when the clock reads a whole second.
  EXPECT_TRUE(std::regex_match(first["timestamp_iso8601"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(posts[0]["events"][49]["payload"], nlohmann::json::object());
  EXPECT_EQ(pings->buffered_count(), 0u);
}

TEST_F(TelemetryClientTest, FiveRefusalsInARowDisableTheClientAndDropTheBatch) {
  auto collector = stub("403");
  auto pings = client(collector->base_url());
  pings->track("a");
  // One event is far below the batch size, so only these explicit calls post. Each refusal puts it
  // back, and it is still there after the fourth.
  for (int attempt = 1; attempt <= 4; ++attempt) pings->flush();
  EXPECT_FALSE(pings->disabled());
  EXPECT_EQ(pings->buffered_count(), 1u);
  // The fifth refusal reaches the limit: the client turns itself off and this batch is discarded
  // instead of returned.
  pings->flush();
  EXPECT_TRUE(pings->disabled());
  EXPECT_EQ(pings->buffered_count(), 0u);
  pings->track("ignored");
  pings->flush();
  EXPECT_EQ(pings->buffered_count(), 0u);
  // Still five, so neither the ignored event nor the flush after it reached the collector.
  EXPECT_EQ(collector->posts().size(), 5u);
}

// Four threads make 20 rounds of track and flush. A flush finds the buffer empty only if another
// thread took it since the round's track(), and one such take can fall into at most one round per
// thread. Each post thus accounts for at most four rounds, so there are at least 20 / 4 = 5 posts,
// enough to disable the client.
TEST_F(TelemetryClientTest, ConcurrentFlushesCountFailuresWithoutLosingTheMark) {
  auto collector = stub("403");
  auto pings = client(collector->base_url());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the threads run; pings may
    // be a reference, as all threads are joined before it goes away.
    threads.emplace_back([&pings, t] {
      for (int i = 0; i < 5; ++i) {
        pings->track("t" + std::to_string(t));
        pings->flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(pings->disabled());
  const auto posted = collector->posts().size();
  // More than five is allowed: posts already under way when the fifth refusal arrives still reach
  // the collector.
  EXPECT_GE(posted, 5u);
  pings->track("after");
  pings->flush();
  EXPECT_EQ(collector->posts().size(), posted);  // nothing more once disabled
}

TEST_F(TelemetryClientTest, ServerErrorsKeepRetryingOldestFirstAndOverflowDropsTheOldest) {
  auto collector = stub("500,500,500,500,500,500,200");
  // A batch size of 1000 keeps track() from posting, so all 600 events are waiting at the first
  // flush.
  auto pings = client(collector->base_url(), 1000);
  for (int i = 0; i < 600; ++i) pings->track("e" + std::to_string(i));
  pings->flush();  // 600 sent, refused: only the newest 500 are kept
  EXPECT_EQ(pings->buffered_count(), 500u);
  pings->track("late");
  // The second post carries 501 events and is refused, which drops e100 and leaves 500. Posts
  // three to six repeat those, and the seventh is accepted.
  for (int attempt = 2; attempt <= 7; ++attempt) pings->flush();
  // Six failures in a row exceed the limit of five, yet server errors do not disable the client.
  EXPECT_FALSE(pings->disabled());
  EXPECT_EQ(pings->buffered_count(), 0u);
  const auto posts = collector->posts();
  ASSERT_EQ(posts.size(), 7u);
  EXPECT_EQ(posts[0]["events"].size(), 600u);
  EXPECT_EQ(posts[1]["events"].size(), 501u);  // the failed events first, then the newer one
  EXPECT_EQ(posts[1]["events"][0]["event_type"], "e100");
  EXPECT_EQ(posts[1]["events"][500]["event_type"], "late");
  EXPECT_EQ(posts[6]["events"].size(), 500u);
  // The last batch runs from e101 to e599, which is 499 events, with "late" as the 500th.
  EXPECT_EQ(posts[6]["events"][0]["event_type"], "e101");
}

TEST_F(TelemetryClientTest, AnEndpointWithASelfSignedCertificateIsRefused) {
  const auto key = scratch_.path() / "key.pem";
  const auto cert = scratch_.path() / "cert.pem";
  // The certificate names the loopback address the client connects to, so the host check has
  // nothing to object to and the refusal rests on the unknown issuer.
  auto made = runtime::run_program(
      std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key.string(), "-out", cert.string(), "-days", "1",
                               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const auto both = scratch_.path() / "both.pem";
  // The stub takes a single path, so the certificate and its key are joined in one PEM file.
  std::ofstream(both) << read_file(cert) << read_file(key);
  auto collector = stub("200", both.string());
  // Over plain http no certificate would be checked and the test would prove nothing.
  ASSERT_TRUE(collector->base_url().starts_with("https://"));
  auto pings = client(collector->base_url());
  pings->track("a");
  pings->flush();
  // The handshake fails before any request is sent, so the collector has no post to record.
  EXPECT_TRUE(collector->posts().empty());
  EXPECT_EQ(pings->buffered_count(), 1u);  // kept for a retry, never sent unverified
}

// The opt-in file in a base folder of the test's own.
class TelemetryOptIn : public ::testing::Test {
 protected:
  // Points the base folder at the scratch folder through the environment, so the test leaves the
  // user's real opt-in file alone.
  void SetUp() override {
    std::filesystem::create_directories(scratch_.path());
    const char* saved = std::getenv("QUILTRA_BASE_FOLDER");
    // Copied into a string at once, as the pointer from getenv may become invalid when setenv
    // changes the variable.
    saved_ = saved ? saved : "";
    ::setenv("QUILTRA_BASE_FOLDER", scratch_.string().c_str(), 1);
  }
  void TearDown() override {
    // An empty saved_ stands for a variable that was not set, so it is removed again.
    if (saved_.empty())
      ::unsetenv("QUILTRA_BASE_FOLDER");
    else
      ::setenv("QUILTRA_BASE_FOLDER", saved_.c_str(), 1);
  }
  test_helpers::ScratchFolder scratch_{"telemetry_opt_in"};
  std::string saved_;
};

TEST_F(TelemetryOptIn, MissingFileIsWrittenEnabledAndOnlyFalsyValuesDisable) {
  const auto file = scratch_.path() / TELEMETRY_CONFIG_FILENAME;
  EXPECT_TRUE(read_telemetry_enabled());
  // The exact text matters: two-space indentation and a final line break.
  EXPECT_EQ(read_file(file), "{\n  \"telemetry_enabled\": true\n}\n");
  // The string "no" counts as enabled because it is not empty. A missing key, broken JSON and a
  // non-object also leave pings on.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"telemetry_enabled": false})", false},
      {R"({"telemetry_enabled": 0})", false},
      {R"({"telemetry_enabled": ""})", false},
      {R"({"telemetry_enabled": []})", false},
      {R"({"telemetry_enabled": null})", false},
      {R"({"telemetry_enabled": {}})", false},
      {R"({"telemetry_enabled": "no"})", true},
      {R"({"other": false})", true},
      {"{not json", true},
      {"[false]", true},
      {R"({"telemetry_enabled": true})", true}};
  for (const auto& [text, enabled] : cases) {
    // Each case replaces the file, and the function reads it afresh on each call, so one case
    // cannot affect the next.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(read_telemetry_enabled(), enabled) << text;
  }
  write_telemetry_enabled(false);
  EXPECT_EQ(read_file(file), "{\n  \"telemetry_enabled\": false\n}\n");
}

// The variables are cleared first so that the build's values show through, and again at the end so
// that later tests do not inherit an endpoint.
TEST(TelemetrySettings, TheEnvironmentOverridesTheBuildValues) {
  ::unsetenv("TAMSELPINGS_SERVER_URL");
  ::unsetenv("TAMSELPINGS_SECRET");
  EXPECT_EQ(telemetry_settings().server_url, "");  // this build: pings off
  EXPECT_EQ(telemetry_settings().secret, "not-configured");
  ::setenv("TAMSELPINGS_SERVER_URL", "https://pings.invalid", 1);
  ::setenv("TAMSELPINGS_SECRET", KEY.c_str(), 1);
  // The environment is looked up at each call, so the change shows without a restart.
  EXPECT_EQ(telemetry_settings().server_url, "https://pings.invalid");
  EXPECT_EQ(telemetry_settings().secret, KEY);
  ::unsetenv("TAMSELPINGS_SERVER_URL");
  ::unsetenv("TAMSELPINGS_SECRET");
}

}  // namespace
}  // namespace quiltra::server

// The program has its own main so that the namespace is entered before a test can start a client
// or a collector.
int main(int argc, char** argv) {
  quiltra::server::enter_private_network_namespace();  // before any thread starts
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
