#include "platform/system_log.h"

#include <unistd.h>

#include <string>

#include "platform/double_control.h"

namespace qm::platform {

void system_log(std::string_view message) {
  record_system_log_line(message);
  // Copied so that the text and its newline go out in a single write.
  std::string line(message);
  line += '\n';
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace qm::platform
