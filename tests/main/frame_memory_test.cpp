// A client that announces a large frame and sends little of it holds only
// what it sent: the daemon's memory follows the bytes that arrived, not the
// lengths that were announced.
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A line of /proc/<pid>/<file> such as "VmRSS:  1234 kB", as a number.
std::optional<uint64_t> proc_number(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    uint64_t value = 0;
    if (fields >> value) return value;
  }
  return std::nullopt;
}

TEST(FrameMemory, FiftyHalfSentMaximalFramesCostWhatTheySent) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const pid_t pid = daemon.process().pid();
  std::vector<TestClient> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(daemon.client("big-" + std::to_string(i)));
    ASSERT_GE(clients.back().fd(), 0);
  }
  auto control = daemon.client("control");
  ASSERT_TRUE(control.call("session/info"));
  const auto rss_before = proc_number(pid, "status", "VmRSS:");
  const auto read_before = proc_number(pid, "io", "rchar:");
  ASSERT_TRUE(rss_before && read_before);

  // 32 MiB announced, one byte sent, the connection left open.
  const std::string header("\x02\x00\x00\x00{", 5);
  for (auto& c : clients) ASSERT_TRUE(c.send_bytes(header));
  // Every connection thread has read its five bytes (and, reading frames as
  // before, would have reserved the whole announced length by then).
  ASSERT_TRUE(eventually([&] { return proc_number(pid, "io", "rchar:").value_or(0) >= *read_before + 250; }, 20s));
  ASSERT_TRUE(control.call("session/info"));
  const auto rss_after = proc_number(pid, "status", "VmRSS:");
  ASSERT_TRUE(rss_after);
  // 50 x 32 MiB would be 1.6 GiB; a wide bound keeps allocator noise out.
  EXPECT_LT(*rss_after, *rss_before + 256 * 1024) << "kB before " << *rss_before << ", after " << *rss_after;
}

}  // namespace
}  // namespace qm::test
