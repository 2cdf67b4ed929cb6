// Helpers for tests of the RFB client and the Linux desktops: the python
// fake VNC server of tests/fixtures, a PNG reader, and a cross-process lock
// that keeps test processes from choosing the same X display at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/test_client.h"

namespace qm::test {

// tests/fixtures/computer/fake_rfb.py serving one connection per script, in order.
class FakeRfbServer {
 public:
  FakeRfbServer(const Json& scripts, const std::string& program);
#ifdef QM_SOURCE_DIR
  explicit FakeRfbServer(const Json& scripts)
      : FakeRfbServer(scripts, std::string(QM_SOURCE_DIR) + "/tests/fixtures/computer/fake_rfb.py") {}
#endif
  uint16_t port() const { return port_; }
  // Everything the client of connection `index` sent, once that connection
  // has ended (the client closed it) and the server moved on or ended.
  std::string client_bytes(size_t index = 0);

 private:
  TempDir dir_;
  ChildProcess process_;
  uint16_t port_ = 0;
  size_t connections_ = 0;
};

// What an RFB client sent after its set-up, one word a message: "k+ffe3" a
// key down, "k-74" a key up, "p1@10,20" a pointer event with its button
// mask, "f" a frame request ("junk" ends the list at anything else).
std::vector<std::string> rfb_client_messages(const std::string& sent);

struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width × height × 3
  std::string ihdr;          // the 13 bytes of IHDR
};
std::optional<DecodedPng> decode_png(std::string_view png);

// Held while a test starts X servers; other test processes wait.
class DisplayTestLock {
 public:
  DisplayTestLock();
  ~DisplayTestLock();
  DisplayTestLock(const DisplayTestLock&) = delete;
  DisplayTestLock& operator=(const DisplayTestLock&) = delete;

 private:
  int fd_ = -1;
};

// The first N from `from` for which neither /tmp/.X{N}-lock nor
// /tmp/.X11-unix/X{N} exists (the backend's own rule).
int first_free_display(int from = 100);

// A loopback TCP port that was free a moment ago.
uint16_t free_loopback_port();

// Child processes of `pid` (from /proc), by their program's base name.
std::vector<std::pair<pid_t, std::string>> child_processes(pid_t pid);
// The command line of `pid`, one element per argument.
std::vector<std::string> process_arguments(pid_t pid);
// Open descriptors of `pid`.
size_t open_descriptor_count(pid_t pid);

}  // namespace qm::test
