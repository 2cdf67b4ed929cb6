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

// Frees references a snapshot replaced off the request's path: thousands of
// small objects take milliseconds to free. A small set, or one whose thread
// cannot start, is freed here.
void free_in_background(std::map<std::string, Json> refs) {
  if (refs.size() < 256) return;
  try {
    std::thread([earlier = std::move(refs)]() mutable { earlier.clear(); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

PageResult snapshot_browser_page(BrowserPage& page, const Json& params) {
  const uint64_t max_depth = std::min(json_u64(params, "max_depth").value_or(kDefaultSnapshotDepth), kDeepestSnapshot);
  const std::string mode = string_param(params, "mode").value_or("interactive");
  if (mode != "interactive" && mode != "full") return std::string("Snapshot mode must be interactive or full");

  auto value = evaluate_in_page(page, page_script_call(embedded_browser_snapshot_script(), {max_depth, mode}), true);
  if (auto* failed = std::get_if<std::string>(&value)) return *failed;
  auto read = read_snapshot_value(std::get<Json>(std::move(value)));
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  Json snapshot = std::get<Json>(std::move(read));

  const bool viewer = string_param(params, "viewer_id").has_value();
  const Json* append = json_member(params, "append_refs");
  const bool keep_earlier = viewer || (append && *append == Json(true));
  Json refs = Json::object();
  std::map<std::string, Json> earlier;
  std::unique_lock<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  if (!keep_earlier) earlier.swap(context.refs);
  NumberedSnapshot numbered = number_snapshot_entries(snapshot, page.next_ref_number);
  for (auto& [ref, described] : numbered.refs) {
    if (!viewer) context.refs.emplace_hint(context.refs.end(), ref, described);
    refs.emplace(std::move(ref), std::move(described));
  }
  snapshot["tree"] = std::move(numbered.tree);
  snapshot["refs"] = std::move(refs);
  snapshot["browser_id"] = page.browser_id;
  snapshot["generation"] = context.generation;
  lock.unlock();
  free_in_background(std::move(earlier));
  return snapshot;
}

}  // namespace qm::browser
