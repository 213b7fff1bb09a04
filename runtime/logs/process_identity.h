#pragma once
// Names and ids of the current process and thread as log records carry them. The main process is
// "MainProcess"; a worker process takes its worker's name. A thread is named by the code that
// starts it ("LogQueueConsumer", ...); the first thread is "MainThread".

#include <cstdint>
#include <string>

namespace quiltra::runtime {

std::string current_process_name();
void set_current_process_name(std::string name);
bool is_main_process();  // its name, compared without case, is "mainprocess"

std::int64_t current_thread_id();  // the kernel's thread id
const std::string& current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace quiltra::runtime
