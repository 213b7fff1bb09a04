/*
 * Runs configure_logging with real files and a real interprocess queue, then compares what a log
 * call leaves in the log file, in the queue and, through the consumer thread, in
 * FRONTEND_LOG_QUEUE. The queue, the root handlers and the logger levels belong to the process and
 * the fixture does not reset them. Tests that expect no queue, no handlers or an exact number of
 * entries therefore need a process in which no earlier test has configured logging.
 */
#include "runtime/logs/logging_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/log_format.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::runtime {
namespace {

using testing::error_text;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty list. The tests read while the FileHandler is still
// installed, so they count on a record being in the file when the log call returns.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
int count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

// The folder name joins the pid and the test name, so tests running at the same time in separate
// processes do not share a log file.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("quiltra-logging-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    log_file_ = folder_ / "server.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A timeout of 0 takes what is there and stops at the first empty read, so call it once the
  // records have been sent.
  std::vector<nlohmann::ordered_json> drain(InterprocessQueue& queue) {
    std::vector<nlohmann::ordered_json> entries;
    while (auto entry = queue.get_message(0.0)) entries.push_back(std::move(*entry));
    return entries;
  }

  std::filesystem::path folder_;
  std::filesystem::path log_file_;
};

TEST_F(Logging, QueueMissingBeforeMainProcessConfigures) {
  EXPECT_EQ(error_text<ValueError>([] { get_websocket_log_queue(); }),
            "Websocket log queue not created yet");
}

TEST_F(Logging, MainProcessWritesFileQueueAndConsoleWithoutDuplicatesAfterReconfiguring) {
  configure_logging(LogLevels::TRACE, nullptr, log_file_);
  auto queue = get_websocket_log_queue();
  // create_websocket_log_queue returns the existing queue on the second call, while the handlers
  // are built anew. That leaves three (file, queue, console) instead of six, and the counts of 1
  // below would be 2 if the old ones had stayed.
  configure_logging(LogLevels::TRACE, nullptr, log_file_);  // replaces, does not add
  EXPECT_EQ(get_websocket_log_queue(), queue);
  EXPECT_EQ(root_handlers().size(), 3u);

  auto& logger = get_logger("tests.logging");
  logger.info("hello {}", 42);
  auto lines = lines_of(log_file_);
  EXPECT_EQ(count_containing(lines, "hello 42"), 1);
  EXPECT_THAT(lines.back(), HasSubstr(" |  INFO |  "));
  // The function part comes from function_name(), which cuts the test's full signature down to
  // "TestBody".
  EXPECT_THAT(lines.back(), HasSubstr("tests.logging.TestBody():"));
  EXPECT_THAT(lines.back(), HasSubstr(fmt::format("PID:{}:MainProcess", ::getpid())));

  auto entries = drain(*queue);
  ASSERT_EQ(entries.size(), 1u);
  auto& entry = entries[0];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so the order of the 26 fields counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name",
                                            "msg",
                                            "args",
                                            "levelname",
                                            "levelno",
                                            "pathname",
                                            "filename",
                                            "module",
                                            "lineno",
                                            "funcName",
                                            "created",
                                            "msecs",
                                            "relativeCreated",
                                            "thread",
                                            "threadName",
                                            "processName",
                                            "process",
                                            "delta_t",
                                            "message",
                                            "asctime",
                                            "formatted_message",
                                            "type",
                                            "message_type",
                                            "exc_info",
                                            "exc_text",
                                            "stack_info"}));
  // msg keeps the format text and message has the arguments merged in, so records from one call
  // site share the same msg.
  EXPECT_EQ(entry["msg"], "hello {}");
  EXPECT_EQ(entry["message"], "hello 42");
  EXPECT_EQ(entry["filename"], "logging_config_test.cpp");
  EXPECT_EQ(entry["module"], "logging_config_test");
  EXPECT_EQ(entry["threadName"], "MainThread");
  EXPECT_TRUE(entry["exc_info"].is_null());
  EXPECT_THAT(entry["formatted_message"].get<std::string>(), HasSubstr("└>> hello 42 |  INFO"));
  // Reading an entry into the model and dumping it again must lose or change nothing, as the
  // consumer rebuilds other processes' records through from_dict.
  EXPECT_EQ(LogRecordModel::from_dict(entry).model_dump(), entry);
}

TEST_F(Logging, LoopStaysOutOfTheQueueTraceGoesIn) {
  // ALL is 0, so LOOP (3) passes the logger and the queue handler is also created with level 0.
  // The queue must still leave LOOP out, whereas the file does so through its fixed TRACE (5)
  // level.
  configure_logging(LogLevels::ALL, nullptr, log_file_);
  auto& logger = get_logger("tests.levels");
  logger.loop("a loop record");
  logger.trace("a trace record");
  auto entries = drain(*get_websocket_log_queue());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["levelname"], "TRACE");
  EXPECT_EQ(entries[0]["levelno"], 5);
  EXPECT_EQ(count_containing(lines_of(log_file_), "a loop record"), 0);  // the file starts at TRACE
}

TEST_F(Logging, FullQueueDropsTheNewRecordWithoutWaiting) {
  configure_logging(LogLevels::TRACE, nullptr, log_file_);
  auto& logger = get_logger("tests.full");
  // The queue holds 1000 records: 0 to 999 fill it and number 1000 finds it full. The newest is
  // the one dropped, and info() still returns.
  for (int i = 0; i < 1001; ++i) logger.info("record {}", i);
  auto queue = get_websocket_log_queue();
  EXPECT_EQ(queue->qsize(), 1000u);
  auto entries = drain(*queue);
  EXPECT_EQ(entries.back()["message"], "record 999");
  // No earlier message contains "record 1000", so the count of 1 can come from the last record
  // alone.
  EXPECT_EQ(count_containing(lines_of(log_file_), "record 1000"), 1);  // the file still has it
}

TEST_F(Logging, ExceptionTraceFollowsTheLineAndTravelsInTheRecord) {
  configure_logging(LogLevels::TRACE, nullptr, log_file_);
  try {
    throw ValueError("boom");
  } catch (const std::exception&) {
    get_logger("tests.failure").exception("Processing failed");
  }
  auto lines = lines_of(log_file_);
  auto at = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.find("Processing failed") != std::string::npos;
  });
  // Both checks must be ASSERTs: the line after the message is dereferenced next, and going past
  // the end would be undefined.
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "Traceback (most recent call last):");
  EXPECT_EQ(lines.back(), "ValueError: boom");

  auto entries = drain(*get_websocket_log_queue());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["levelname"], "ERROR");
  auto exc_info = entries[0]["exc_info"].get<std::string>();
  EXPECT_TRUE(exc_info.starts_with("Traceback (most recent call last):"));
  EXPECT_TRUE(exc_info.ends_with("ValueError: boom"));
  // The formatted text is the log line, a newline and then the trace, with nothing after it.
  EXPECT_TRUE(entries[0]["formatted_message"].get<std::string>().ends_with("\n" + exc_info));
}

TEST_F(Logging, DefaultLogFileLiesInTheFacilitysOwnFolder) {
  ::setenv("TAMSELLOGS_LOG_DIR", folder_.c_str(), 1);
  // With the websocket off no queue is created, and with no path given the file comes from
  // default_log_file_path(), which makes "logs" under the folder set above.
  configure_logging(LogLevels::TRACE, nullptr, std::nullopt, std::nullopt, false, true);
  get_logger("tests.default").info("to the default file");
  auto files = std::vector<std::filesystem::path>(
      std::filesystem::directory_iterator(folder_ / "logs"), std::filesystem::directory_iterator());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("log_"));
  EXPECT_EQ(files[0].extension(), ".log");
  EXPECT_EQ(count_containing(lines_of(files[0]), "to the default file"), 1);
}

TEST_F(Logging, OtherProcessWithoutQueueSetsUpNothingAndLoggersCanBeQuieted) {
  set_current_process_name("SomeWorker");
  // Without a queue a process other than the main one returns early from configure_logging, but
  // the package levels are set before that. So "tests.noisy" is quieted although no handler exists
  // and no log file was created.
  configure_logging(LogLevels::TRACE, nullptr, log_file_,
                    std::map<std::string, LogLevels>{{"tests.noisy", LogLevels::WARNING}});
  EXPECT_TRUE(root_handlers().empty());
  EXPECT_FALSE(std::filesystem::exists(log_file_));
  EXPECT_THROW(get_websocket_log_queue(), ValueError);
  // The child has no level of its own and takes WARNING (30) from "tests.noisy"; INFO (20) is
  // below it.
  EXPECT_FALSE(get_logger("tests.noisy.child").is_enabled_for(LogLevels::INFO));
  EXPECT_TRUE(get_logger("tests.noisy.child").is_enabled_for(LogLevels::WARNING));
}

// A worker process: logs through the queue given as a DTO, under a worker's name.
QUILTRA_CHILD_ROLE("log-worker") {
  // Argument 0 is the queue's DTO as JSON, argument 1 the process name. The name is set before
  // logging because emit() reads it for each record.
  set_current_process_name(args.at(1));
  auto queue = std::make_shared<InterprocessQueue>(InterprocessQueue::attach(
      nlohmann::ordered_json::parse(args.at(0)).get<InterprocessQueueDTO>()));
  // The queue passed in lets a worker set up handlers. Its file handler is off, so its record can
  // reach the main log file only through the main process's consumer.
  configure_logging(LogLevels::TRACE, queue, std::nullopt, std::nullopt, true, false);
  get_logger("tests.worker").info("hello from the worker");
  return 0;
}

TEST_F(Logging, WorkerRecordsReachTheMainLogFileOnceThroughTheConsumer) {
  configure_logging(LogLevels::TRACE, nullptr, log_file_);
  start_log_queue_consumer();
  start_log_queue_consumer();  // a running consumer is not started twice
  int consumers = 0;
  // Linux lists each thread of the process here, with its name in "comm". That name holds 15
  // characters, so the 16 of "LogQueueConsumer" appear without the last "r".
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    consumers += name == "LogQueueConsume";
  }
  EXPECT_EQ(consumers, 1);
  // Logged before the worker is started, which fixes the order of the two relayed entries.
  get_logger("tests.main").info("hello from main");

  auto dto = nlohmann::ordered_json(get_websocket_log_queue()->to_dto()).dump();
  auto worker = testing::spawn_child("log-worker", {dto, "camera-worker-0"});
  ASSERT_EQ(worker.wait(60.0), 0);
  std::vector<nlohmann::ordered_json> relayed;
  // Up to 600 waits of 100 ms, about 60 s in all, ending as soon as both entries have arrived.
  for (int i = 0; i < 600 && relayed.size() < 2; ++i) {
    if (auto entry = FRONTEND_LOG_QUEUE().get(std::chrono::milliseconds(100))) {
      relayed.push_back(std::move(*entry));
    }
  }
  stop_log_queue_consumer();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0]["message"], "hello from main");
  EXPECT_EQ(relayed[1]["message"], "hello from the worker");
  EXPECT_EQ(relayed[1]["processName"], "camera-worker-0");
  EXPECT_EQ(relayed[1]["process"], worker.pid());

  auto lines = lines_of(log_file_);
  // The main process's FileHandler wrote this line directly. The consumer skips the file for
  // entries with its own pid; otherwise the line would be there twice.
  EXPECT_EQ(count_containing(lines, "hello from main"), 1);
  // The consumer writes a worker's record to the file before it puts the entry in
  // FRONTEND_LOG_QUEUE, so once the entry was relayed the line is there.
  ASSERT_EQ(count_containing(lines, "hello from the worker"), 1);
  auto worker_line = *std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.find("hello from the worker") != std::string::npos;
  });
  EXPECT_THAT(worker_line, HasSubstr(fmt::format("PID:{}:camera-worker-0", worker.pid())));
  // Formats the time from the relayed entry itself: the file line must show when the worker
  // logged, not when the consumer handled the record.
  auto record = LogRecordModel::from_dict(relayed[1]).to_log_record();
  EXPECT_THAT(worker_line,
              HasSubstr(format_log_time(record, LogTimeFormat::FILE)));  // its own time
}

}  // namespace
}  // namespace quiltra::runtime
