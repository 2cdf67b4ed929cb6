/*
 * Saves a terminal's attributes, switches it to raw mode, and puts the saved copy back on
 * restore() or destruction, whichever comes first.
 */
#include "platform/terminal_mode.h"

#include <errno.h>

namespace qm::platform {

std::optional<WindowSize> read_window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return WindowSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

RawTerminalMode::RawTerminalMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return;
  // Set last, so restore() never writes attributes that were not read.
  active_ = true;
}

RawTerminalMode::~RawTerminalMode() { restore(); }

void RawTerminalMode::restore() {
  if (!active_) return;
  int rc;
  do {
    rc = ::tcsetattr(fd_, TCSANOW, &saved_);
  } while (rc != 0 && errno == EINTR);
  active_ = false;
}

}  // namespace qm::platform
