// Feeds arbitrary bytes to the reader of what a page's snapshot script
// returned and to the numbering of its elements, as a hostile page could
// shape that text; checks the references handed out and the tree rewrite,
// and that the one-pass reader of the DevTools reply, given the bytes as
// the reply or as the script's text inside one, answers as the ordinary
// reading does whenever it accepts them.
// fuzz-sources: src/browser_host/snapshot_text.cpp src/wire/frame_buffers.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser_host/snapshot_text.h"

namespace {

using namespace qm;
using namespace qm::browser;

// A reply the one-pass reader accepts is a plain success whose value the
// ordinary reading takes as the snapshot.
void check_one_pass_reading(const std::string& message) {
  auto read = read_snapshot_reply(message);
  if (!read) return;
  auto parsed = parse_json_strict(message);
  if (!parsed) std::abort();
  auto snapshot = read_snapshot_value((*parsed)["result"]["result"]["value"]);
  if (!std::holds_alternative<Json>(snapshot)) std::abort();
  uint64_t next = 3, next_ordinary = 3;
  NumberedSnapshot numbered;
  std::vector<size_t> key_order;
  const SnapshotPageFacts facts{"b", 1};
  const std::string answer = snapshot_reply_answer_text(*read, next, facts, numbered, key_order);
  Json& rest = std::get<Json>(snapshot);
  NumberedSnapshot ordinary = number_snapshot_entries(rest, next_ordinary);
  if (answer != snapshot_answer_text(rest, ordinary, refs_in_key_order(ordinary), facts) || next != next_ordinary ||
      numbered.refs != ordinary.refs) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  using namespace qm::browser;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_one_pass_reading(bytes);
  check_one_pass_reading("{\"id\":1,\"result\":{\"result\":{\"type\":\"string\",\"value\":" + dump_json(Json(bytes)) +
                         "}}}");
  auto read = read_snapshot_value(Json(bytes));
  if (auto* snapshot = std::get_if<Json>(&read)) {
    const size_t entries = (*snapshot)["entries"].size();
    uint64_t next = 7;
    NumberedSnapshot numbered = number_snapshot_entries(*snapshot, next);
    if (next != 7 + entries || numbered.refs.size() != entries || snapshot->contains("entries")) std::abort();
    for (size_t i = 0; i < numbered.refs.size(); ++i) {
      if (numbered.refs[i].first != "@e" + std::to_string(7 + i) || numbered.refs[i].second.size() != 3) std::abort();
    }
    (void)dump_json(Json(numbered.tree));
  }
  // The rewrite alone on the raw bytes: lines keep their count, and text that
  // names no known ordinal stays as it was.
  const std::unordered_map<uint64_t, std::string> refs{{1, "@e100"}, {2, "@e2"}};
  const std::string rewritten = rewrite_snapshot_tree(bytes, refs);
  size_t lines_in = 0, lines_out = 0;
  for (char c : bytes) lines_in += c == '\n';
  for (char c : rewritten) lines_out += c == '\n';
  if (lines_in != lines_out) std::abort();
  if (bytes.find("@e") == std::string::npos && rewritten != bytes) std::abort();
  return 0;
}
