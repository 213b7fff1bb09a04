// A record stays bounded whatever its message or failure carries.

#include "runtime/logs/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/log_handlers.h"

namespace quiltra::runtime {
namespace {

// Keeps a copy of each record, since emit is handed a reference to the caller's local one.
class KeepingHandler : public LogHandler {
 public:
  KeepingHandler() : LogHandler(0) {}
  std::vector<LogRecord> records;

 protected:
  void emit(LogRecord& record) override { records.push_back(record); }
};

TEST(Logger, HugeMessagesAndTracesAreCutWithANote) {
  auto handler = std::make_shared<KeepingHandler>();
  replace_root_handlers({handler});
  // The root level starts at WARNING, which would stop the two info() calls before they reach the
  // handler.
  set_root_level(0);
  auto& logger = get_logger("runtime.logs.logger_test");
  const std::string folder(8 << 20, 'f');  // a client's 8 MB folder name
  logger.info("Recording folder not found: {}", folder);
  try {
    throw std::runtime_error("Recording folder not found: " + folder);
  } catch (const std::exception& error) {
    logger.exception("Error exporting to Blender: {}", error.what());
  }
  logger.info("short {}", 1);
  // Detaches the handler from the process; the local shared_ptr keeps its records readable for the
  // checks below.
  replace_root_handlers({});
  ASSERT_EQ(handler->records.size(), 3u);
  // Records 0 and 1 carry the 8 MB text. The limit of 33 * 1024 = 33792 bytes leaves 1024 above
  // the 32768 kept for the note that follows the cut.
  for (int i = 0; i < 2; ++i) {
    const std::string& message = handler->records[i].message;
    EXPECT_LT(message.size(), 33 * 1024u);
    EXPECT_NE(message.find("... [truncated: 32768 of "), std::string::npos) << message.substr(32768);
  }
  ASSERT_TRUE(handler->records[1].exc_text.has_value());
  EXPECT_LT(handler->records[1].exc_text->size(), 33 * 1024u);
  EXPECT_NE(handler->records[1].exc_text->find("... [truncated: "), std::string::npos);
  EXPECT_EQ(handler->records[2].message, "short 1");
}

}  // namespace
}  // namespace quiltra::runtime
