#pragma once
// The root of the logging facility: its level, its handlers and the hand-over of records to them.
// configure_logging and the log queue consumer use it; modules log through Logger.

#include <memory>
#include <string>
#include <vector>

#include "runtime/logs/log_handlers.h"
#include "runtime/logs/log_record.h"

namespace quiltra::runtime {

void set_root_level(int level);
int root_level();
// Sets the level of the logger of that name (and so of its children without their own).
void set_logger_level(const std::string& name, int level);

// Closes and removes every handler set up before, then installs these.
void replace_root_handlers(std::vector<std::shared_ptr<LogHandler>> handlers);
std::vector<std::shared_ptr<LogHandler>> root_handlers();

// Hands the record to every handler of the root; without any, WARNING and above go to standard
// error as bare messages.
void dispatch_record(LogRecord& record);

}  // namespace quiltra::runtime
