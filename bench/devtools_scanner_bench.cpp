// The DevTools method scanner on typical 200-byte commands against a full
// parse of the same bytes with the strict JSON layer (the peer), in the
// same run (goal: under 200 ns a command and at least 10 times faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "chromium_bridge/bridge/devtools_method_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;
// With the four sample commands this makes 80000 calls per attempt.
constexpr int kRounds = 20000;

// Commands of exactly 200 bytes, as an agent sends them.
std::vector<std::string> commands() {
  // Pads with x between head and tail, inside a JSON string value, so the text stays valid. A head
  // of 60 bytes and a tail of 4 get 136 x. Together they must not exceed 200, or the unsigned
  // subtraction wraps and the string constructor throws.
  const auto sized = [](const std::string& head, const std::string& tail) {
    return head + std::string(200 - head.size() - tail.size(), 'x') + tail;
  };
  return {
      sized("{\"id\":41,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"document.title + '", "'\"}}"),
      sized("{\"id\":42,\"method\":\"Page.navigate\",\"params\":{\"url\":\"https://a.example/", "\"}}"),
      sized("{\"id\":43,\"method\":\"Input.dispatchMouseEvent\",\"params\":{\"type\":\"mousePressed\",\"x\":120,"
            "\"y\":48,\"button\":\"left\",\"clickCount\":1,\"z\":\"",
            "\"}}"),
      sized("{\"id\":44,\"method\":\"Page.setDownloadBehavior\",\"params\":{\"behavior\":\"allow\",\"downloadPath\":\"/",
            "\"}}"),
  };
}

// Returns the fastest of five attempts, since interruptions can only add time. An attempt of 8 ms
// over 80000 calls gives 100 ns. Work is a template parameter, so the call can be inlined and adds
// little to such small figures.
template <typename Work>
double per_command_ns(const std::vector<std::string>& messages, Work work) {
  double best = 1e18;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& message : messages) work(message);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      (static_cast<double>(kRounds) * messages.size());
    best = std::min(best, ns);
  }
  return best;
}

}  // namespace

int main() {
  using quillmoret::chromium::internal::DevToolsMethodScanner;
  const std::vector<std::string> messages = commands();
  // Checks the samples before timing them. It also ensures that the parse below has a value to
  // dereference, as it reads these same strings.
  for (const std::string& message : messages) {
    if (message.size() != 200 || !qm::parse_json_strict(message)) {
      std::fprintf(stderr, "devtools_scanner_bench: a sample command is not 200 bytes of JSON\n");
      return 1;
    }
  }
  // Each result goes through this volatile, so the compiler cannot drop the work as unused. Both
  // sides pay the same extra read and write.
  volatile long sink = 0;
  const double scan = per_command_ns(messages, [&](const std::string& m) {
    // A new scanner is built for each command, so its construction is part of the measured cost.
    sink = sink + DevToolsMethodScanner(m.data(), m.size()).Scan().kind;
  });
  const double parse = per_command_ns(messages, [&](const std::string& m) {
    const auto value = qm::parse_json_strict(m);
    sink = sink + static_cast<long>(value->size());
  });
  std::printf("scanner, 200-byte command:        %.1f ns (goal < 200)\n"
              "strict full parse (peer):         %.1f ns\n"
              "ratio: %.1fx faster (goal >= 10)\n",
              scan, parse, parse / scan);
  return 0;
}
