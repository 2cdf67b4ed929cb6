// Feeds arbitrary bytes to the DevTools pipe reader as Chromium's side of the
// event pipe could: replies to waiting commands, events for the live page
// state and everything in between.
// fuzz-sources: src/browser_host/cdp.cpp src/wire/frame_buffers.cpp
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "browser_host/cdp.h"
#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::browser;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int events[2];
  int commands[2];
  if (::pipe2(events, O_CLOEXEC) != 0) return 0;
  if (::pipe2(commands, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(events[0]);
    ::close(events[1]);
    return 0;
  }
  ChromiumConnection connection;
  connection.live_state = std::make_shared<LivePageState>();
  connection.live_state->target_id = "T";
  connection.live_state->dialog_answer = DialogAnswer{true, "x"};
  connection.writer_fd = commands[1];
  for (uint64_t id = 1; id <= 4; ++id) connection.pending.emplace(id, std::make_shared<CdpReplySlot>());
  connection.next_id = 5;

  // The same bytes once as one message, once through the reader.
  handle_cdp_message(connection, bytes);
  qm::write_all(events[1], bytes);  // inputs are smaller than a pipe's buffer
  ::close(events[1]);
  read_cdp_messages(events[0], connection);
  ::close(events[0]);
  ::close(commands[0]);
  return 0;
}
