// The `quiltra` program: the server, or one of its worker processes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "camera/types/opencv_threads.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/system/memory_reuse.h"
#include "server/app/server_process.h"
#include "server/system/fatal_signal_dumps.h"

namespace {

// A process started without a console may lack standard output or error: point them at the null
// device so that printing never fails. Printing never ends a process either: once its terminal
// is closed or its reader gone, a write fails (EIO, EPIPE) instead of raising SIGPIPE, and the
// log file keeps the line.
void ensure_standard_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_streams();
  quiltra::server::enable_fatal_signal_dumps();  // in worker processes too
  if (auto code = quiltra::runtime::run_worker_if_requested(argc, argv)) return *code;
  quiltra::runtime::keep_freed_memory_for_reuse();  // workers do it themselves
  quiltra::camera::use_one_opencv_thread();         // for the relay's image messages
  return quiltra::server::run_main();
}
