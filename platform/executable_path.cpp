/*
 * Finds the running program's path through /proc/self/exe and copies it into a caller's buffer,
 * unless a script supplies another path or a failure.
 */
#include "platform/executable_path.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/double_control.h"

namespace qm::platform {

std::string executable_path_text() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    // readlink cuts silently and adds no NUL, so a result that fills the buffer may be incomplete:
    // 4096 bytes read into 4096 leads to a retry with 8192.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

int get_executable_path(char* buffer, uint32_t* size) {
  std::string path = executable_path_text();
  if (const auto script = scripted_outcome("_NSGetExecutablePath")) {
    // A scripted nonzero result returns before the journal entry and leaves `buffer` and `*size`
    // untouched.
    if (const Json* result = json_member(*script, "result"); result && result->is_number_integer() &&
                                                            result->get<int>() != 0) {
      return result->get<int>();
    }
    if (const Json* scripted = json_member(*script, "path"); scripted && scripted->is_string()) {
      path = scripted->get<std::string>();
    }
  }
  journal_call("_NSGetExecutablePath", {{"bufsize", *size}});
  // The NUL counts too: a 10-byte path with `*size` 10 fails and sets 11.
  if (path.size() + 1 > *size) {
    *size = static_cast<uint32_t>(path.size() + 1);
    return -1;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace qm::platform
