#include "browser_host/snapshots.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "browser_host/cdp.h"
#include "browser_host/element_scripts.h"
#include "browser_host/lookup.h"
#include "browser_host/page_scripts.h"
#include "browser_host/snapshot_text.h"
#include "wire/frame_buffers.h"

namespace qm::browser {

namespace {

using Refs = std::map<std::string, Json>;

// Frees references off the request's path: thousands of small objects take
// milliseconds to free. `numbered` goes after them: freeing its large block
// last has the allocator merge the small free blocks on that thread rather
// than in the next large allocation of a request. A small set, or one whose
// thread cannot start, is freed here.
void free_in_background(Refs earlier, std::vector<std::pair<std::string, Json>> numbered) {
  if (earlier.size() + numbered.size() < 256) return;
  try {
    std::thread([earlier = std::move(earlier), numbered = std::move(numbered)]() mutable {
      earlier.clear();
      numbered = {};
    }).detach();
  } catch (const std::system_error&) {
  }
}

constexpr const char* kBadModeText = "Snapshot mode must be interactive or full";

// The snapshot script's call for the request; nullopt for an unknown mode.
std::optional<std::string> snapshot_script_of(const Json& params) {
  const uint64_t max_depth = std::min(json_u64(params, "max_depth").value_or(kDefaultSnapshotDepth), kDeepestSnapshot);
  const std::string mode = string_param(params, "mode").value_or("interactive");
  if (mode != "interactive" && mode != "full") return std::nullopt;
  return page_script_call(embedded_browser_snapshot_script(), {max_depth, mode});
}

// Runs the snapshot script: the object it gave, or the failure.
std::variant<Json, std::string> run_snapshot_script(BrowserPage& page, const Json& params) {
  auto script = snapshot_script_of(params);
  if (!script) return std::string(kBadModeText);
  auto value = evaluate_in_page(page, *script, true);
  if (auto* failed = std::get_if<std::string>(&value)) return *failed;
  return read_snapshot_value(std::get<Json>(std::move(value)));
}

// Runs the snapshot script and hands its reply over unread, or the failure.
std::variant<CdpReplyMessage, std::string> snapshot_script_reply(BrowserPage& page, const Json& params) {
  auto script = snapshot_script_of(params);
  if (!script) return std::string(kBadModeText);
  if (!page.browser) return std::string(kBrowserStoppedText);
  return send_cdp_command_for_message(*page.browser->connection, page.cdp_session_id, "Runtime.evaluate",
                                      evaluation_params(page, *script, true), 30);
}

// Numbers a snapshot's elements under the page lock: the answer
// `write(next_ref_number, page facts, store, numbered)` makes, where `store`
// is the caller's references to add the new ones to (null for a viewer,
// whose snapshot stores nothing) and `numbered` takes the new references,
// freed off the request afterwards. Unless the caller appends, its earlier
// references are replaced.
template <typename Answer, typename Write>
Answer numbered_snapshot(BrowserPage& page, const Json& params, Write write) {
  const bool viewer = string_param(params, "viewer_id").has_value();
  const Json* append = json_member(params, "append_refs");
  const bool keep_earlier = viewer || (append && *append == Json(true));
  Refs earlier;
  std::unique_lock<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  if (!keep_earlier) earlier.swap(context.refs);
  NumberedSnapshot numbered;
  Answer answer = write(page.next_ref_number, SnapshotPageFacts{page.browser_id, context.generation},
                        viewer ? nullptr : &context.refs, numbered);
  lock.unlock();
  // A viewer's descriptions were written and are not kept; others were moved
  // to the store.
  free_in_background(std::move(earlier), std::move(numbered.refs));
  return answer;
}

// The references of `numbered` moved to `store`, in the order of their keys:
// written, they are not needed again here.
void store_refs(NumberedSnapshot& numbered, std::span<const size_t> key_order, Refs* store) {
  if (!store) return;
  for (size_t i : key_order) {
    store->emplace_hint(store->end(), std::move(numbered.refs[i].first), std::move(numbered.refs[i].second));
  }
}

// The text answer of a snapshot the script gave as `snapshot`.
std::variant<BrowserResultText, std::string> snapshot_text_of(BrowserPage& page, const Json& params,
                                                              std::variant<Json, std::string> read) {
  if (auto* failed = std::get_if<std::string>(&read)) return std::move(*failed);
  Json snapshot = std::get<Json>(std::move(read));
  return numbered_snapshot<BrowserResultText>(
      page, params, [&](uint64_t& next, const SnapshotPageFacts& facts, Refs* store, NumberedSnapshot& numbered) {
        numbered = number_snapshot_entries(snapshot, next);
        const std::vector<size_t> key_order = refs_in_key_order(numbered);
        BrowserResultText answer{snapshot_answer_text(snapshot, numbered, key_order, facts)};
        store_refs(numbered, key_order, store);
        return answer;
      });
}

}  // namespace

PageResult snapshot_browser_page(BrowserPage& page, const Json& params) {
  auto read = run_snapshot_script(page, params);
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  Json snapshot = std::get<Json>(std::move(read));
  return numbered_snapshot<PageResult>(
      page, params, [&](uint64_t& next, const SnapshotPageFacts& facts, Refs* store, NumberedSnapshot& numbered) {
        numbered = number_snapshot_entries(snapshot, next);
        if (store) {
          for (const auto& [ref, described] : numbered.refs) store->emplace_hint(store->end(), ref, described);
        }
        return PageResult(snapshot_answer_value(std::move(snapshot), std::move(numbered), facts));
      });
}

std::variant<BrowserResultText, std::string> snapshot_browser_page_text(BrowserPage& page, const Json& params) {
  auto reply = snapshot_script_reply(page, params);
  if (auto* failed = std::get_if<std::string>(&reply)) return std::move(*failed);
  const std::string& message = std::get<CdpReplyMessage>(reply).text;
  // The script's usual answer is read in one pass from the reply; anything
  // else the ordinary way.
  std::optional<SnapshotReply> read = read_snapshot_reply(message);
  if (!read) {
    auto value = evaluation_value(cdp_reply_result(message));
    if (auto* failed = std::get_if<std::string>(&value)) return std::move(*failed);
    return snapshot_text_of(page, params, read_snapshot_value(std::get<Json>(std::move(value))));
  }
  recycle_frame_buffer(std::move(std::get<CdpReplyMessage>(reply).text));  // not needed again
  auto answer = numbered_snapshot<std::variant<BrowserResultText, std::string>>(
      page, params, [&](uint64_t& next, const SnapshotPageFacts& facts, Refs* store, NumberedSnapshot& numbered) {
        std::vector<size_t> key_order;
        BrowserResultText answer{snapshot_reply_answer_text(*read, next, facts, numbered, key_order)};
        store_refs(numbered, key_order, store);
        return answer;
      });
  recycle_frame_buffer(std::move(read->text));
  return answer;
}

}  // namespace qm::browser
