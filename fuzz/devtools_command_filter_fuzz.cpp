// The outgoing DevTools filter against the strict JSON reader: whatever
// the filter lets through to the engine, no reader sees a download command
// in it, whether it refuses repeated keys or keeps the last of them.
// fuzz-sources: chromium_bridge/bridge/devtools_method_scanner.cpp chromium_bridge/bridge/devtools_command_filter.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_keyed.h"
#include "chromium_bridge/bridge/devtools_command_filter.h"

namespace {

bool names_download_command(const std::optional<qm::Json>& command) {
  if (!command || !command->is_object()) return false;
  const std::string method = qm::json_string_or(*command, "method");
  return method == "Page.setDownloadBehavior" || method == "Browser.setDownloadBehavior" ||
         method == "Browser.cancelDownload";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qm::chromium_bridge::OutgoingDevToolsVerdict verdict = qm::chromium_bridge::RouteOutgoingDevToolsCommand(data, size);
  if (verdict.route != qm::chromium_bridge::OutgoingDevToolsRoute::kForward) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (names_download_command(qm::parse_json_strict(text))) std::abort();
  const auto keep_last = [](std::span<const qm::JsonPathStep>) { return true; };
  if (names_download_command(qm::parse_json_strict_keyed(text, keep_last))) std::abort();
  return 0;
}
