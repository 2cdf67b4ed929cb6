#include "browser_host/snapshots.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "browser_host/element_scripts.h"
#include "browser_host/lookup.h"
#include "browser_host/page_scripts.h"
#include "browser_host/snapshot_text.h"

namespace qm::browser {

namespace {

using Refs = std::map<std::string, Json>;

// Frees references off the request's path: thousands of small objects take
// milliseconds to free. A small set, or one whose thread cannot start, is
// freed here.
template <typename Items>
void free_in_background(Items items) {
  if (items.size() < 256) return;
  try {
    std::thread([earlier = std::move(items)]() mutable { earlier.clear(); }).detach();
  } catch (const std::system_error&) {
  }
}

// Runs the snapshot script: the object it gave, or the failure.
std::variant<Json, std::string> run_snapshot_script(BrowserPage& page, const Json& params) {
  const uint64_t max_depth = std::min(json_u64(params, "max_depth").value_or(kDefaultSnapshotDepth), kDeepestSnapshot);
  const std::string mode = string_param(params, "mode").value_or("interactive");
  if (mode != "interactive" && mode != "full") return std::string("Snapshot mode must be interactive or full");
  auto value = evaluate_in_page(page, page_script_call(embedded_browser_snapshot_script(), {max_depth, mode}), true);
  if (auto* failed = std::get_if<std::string>(&value)) return *failed;
  return read_snapshot_value(std::get<Json>(std::move(value)));
}

// Takes a snapshot and numbers its elements under the page lock: the answer
// `write(rest, numbered, page facts, store)` makes of it, where `store` is the
// caller's references to add the new ones to (null for a viewer, whose
// snapshot stores nothing). Unless the caller appends, its earlier references
// are replaced.
template <typename Answer, typename Write>
std::variant<Answer, std::string> numbered_snapshot(BrowserPage& page, const Json& params, Write write) {
  auto read = run_snapshot_script(page, params);
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  Json snapshot = std::get<Json>(std::move(read));

  const bool viewer = string_param(params, "viewer_id").has_value();
  const Json* append = json_member(params, "append_refs");
  const bool keep_earlier = viewer || (append && *append == Json(true));
  Refs earlier;
  std::unique_lock<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  if (!keep_earlier) earlier.swap(context.refs);
  NumberedSnapshot numbered = number_snapshot_entries(snapshot, page.next_ref_number);
  Answer answer = write(std::move(snapshot), numbered, SnapshotPageFacts{page.browser_id, context.generation},
                        viewer ? nullptr : &context.refs);
  lock.unlock();
  free_in_background(std::move(earlier));
  // A viewer's descriptions were written and are not kept.
  if (viewer) free_in_background(std::move(numbered.refs));
  return answer;
}

}  // namespace

PageResult snapshot_browser_page(BrowserPage& page, const Json& params) {
  return numbered_snapshot<Json>(
      page, params, [](Json rest, NumberedSnapshot& numbered, const SnapshotPageFacts& facts, Refs* store) {
        if (store) {
          for (const auto& [ref, described] : numbered.refs) store->emplace_hint(store->end(), ref, described);
        }
        return snapshot_answer_value(std::move(rest), std::move(numbered), facts);
      });
}

std::variant<BrowserResultText, std::string> snapshot_browser_page_text(BrowserPage& page, const Json& params) {
  return numbered_snapshot<BrowserResultText>(
      page, params, [](Json rest, NumberedSnapshot& numbered, const SnapshotPageFacts& facts, Refs* store) {
        const std::vector<size_t> key_order = refs_in_key_order(numbered);
        BrowserResultText answer{snapshot_answer_text(rest, numbered, key_order, facts)};
        if (store) {
          // The descriptions move to the caller's references: written, they
          // are not needed again here.
          for (size_t i : key_order) {
            store->emplace_hint(store->end(), std::move(numbered.refs[i].first), std::move(numbered.refs[i].second));
          }
        }
        return answer;
      });
}

}  // namespace qm::browser
