// The watcher's diagnostics are plain lines on standard error (the daemon's
// log) without a time stamp; each goes out in one write so that lines of
// different threads do not mix.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace qm::watcher {

inline void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace qm::watcher
