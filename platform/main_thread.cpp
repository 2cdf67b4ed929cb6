/*
 * Compares the kernel's thread id with the process id, once per thread, and keeps the answer in a
 * thread-local.
 */
#include "platform/main_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qm::platform {

bool is_main_thread() {
  thread_local const bool main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
  return main;
}

}  // namespace qm::platform
