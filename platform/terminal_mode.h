// The controlling terminal's attributes and window size, as the Mac
// programs use them: raw mode with the previous attributes kept so that
// every way out can put them back.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <optional>

namespace qm::platform {

struct WindowSize {
  unsigned short rows = 0;
  unsigned short columns = 0;
  unsigned short width_pixels = 0;
  unsigned short height_pixels = 0;
};

// The window size of the terminal on `fd`, or nullopt when it cannot be read
// (not a terminal).
std::optional<WindowSize> read_window_size(int fd);

// Raw mode on `fd` for the life of the object, or until restore(). When
// `fd` is not a terminal nothing is changed and active() is false.
// restore() is async-signal-safe and may be called more than once.
class RawTerminalMode {
 public:
  explicit RawTerminalMode(int fd);
  ~RawTerminalMode();
  RawTerminalMode(const RawTerminalMode&) = delete;
  RawTerminalMode& operator=(const RawTerminalMode&) = delete;

  bool active() const { return active_; }
  void restore();

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

}  // namespace qm::platform
