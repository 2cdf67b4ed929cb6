#include "chromium_bridge/bridge/devtools_command_filter.h"

#include <algorithm>
#include <string_view>

#include "base/json.h"

namespace qm::chromium_bridge {

using namespace quillmoret::chromium::internal;

namespace {

// The method of a command the scanner could not read, as a reader without
// the scanner's depth limit, and lenient about bad UTF-8, sees it.
DevToolsMethodKind KindOfFullyParsedCommand(const void* bytes, size_t size) {
  const std::string text = to_valid_utf8(std::string_view(static_cast<const char*>(bytes), size));
  const Json command = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const Json* method = command.is_object() ? json_member(command, "method") : nullptr;
  if (!method || !method->is_string()) return kMalformed;
  const std::string& name = method->get_ref<const std::string&>();
  return DevToolsMethodScanner::ClassifyMethod(name.data(), name.size(), false);
}

bool IsDownloadCommand(DevToolsMethodKind kind) {
  return kind == kPageSetDownloadBehavior || kind == kBrowserSetDownloadBehavior || kind == kBrowserCancelDownload;
}

}  // namespace

OutgoingDevToolsVerdict RouteOutgoingDevToolsCommand(const void* bytes, size_t size) {
  if (!bytes || size == 0) return {OutgoingDevToolsRoute::kDrop, kMalformed};
  const DevToolsMethodKind kind = DevToolsMethodScanner(bytes, std::min(size, kDevToolsScanLimit)).Scan().kind;
  // The scanner's first "method" decides its class, but another reader may
  // take a later one: a command naming its method twice never goes on.
  if (CountTopLevelMethodMembers(bytes, size) >= 2) return {OutgoingDevToolsRoute::kRepeatedMethod, kind};
  switch (kind) {
    case kOther:
    case kDownloadWillBegin:
    case kDownloadProgress:
      return {OutgoingDevToolsRoute::kForward, kind};
    case kMalformed: {
      // A long one may hide its method past the scanned bytes.
      if (size > kDevToolsScanLimit) return {OutgoingDevToolsRoute::kDrop, kind};
      // Short malformed commands are the engine's to refuse, unless a
      // reader more lenient than the scanner (deeper nesting) finds a
      // download command in them.
      const DevToolsMethodKind parsed = KindOfFullyParsedCommand(bytes, size);
      if (IsDownloadCommand(parsed)) return {OutgoingDevToolsRoute::kDownloadCommand, parsed};
      return {OutgoingDevToolsRoute::kForward, kind};
    }
    default:
      return {size <= kDevToolsScanLimit ? OutgoingDevToolsRoute::kDownloadCommand : OutgoingDevToolsRoute::kDrop,
              kind};
  }
}

}  // namespace qm::chromium_bridge
