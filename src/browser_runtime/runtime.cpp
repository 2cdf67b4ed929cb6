#include "browser_runtime/runtime.h"

#include <sys/stat.h>

#include "base/paths.h"

namespace qm::browser {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<BrowserOverride> browser_executable_override() {
  auto value = env_nonempty(kBrowserExecutableVariable);
  if (!value) return std::nullopt;
  if (!is_executable_file(*value)) {
    return BrowserOverride{{}, std::string(kBrowserExecutableVariable) + " is not an executable file: " + *value};
  }
  return BrowserOverride{*value, {}};
}

namespace {

Json runtime_document(const char* state) { return Json{{"state", state}, {"status", state}}; }

Json override_ready_document(const std::string& executable) {
  Json out = runtime_document("ready");
  out["source"] = "override";
  out["executable"] = executable;
  return out;
}

}  // namespace

Json browser_runtime_status() {
  if (auto chosen = browser_executable_override()) {
    if (!chosen->error.empty()) {
      Json out = runtime_document("failed");
      out["error"] = chosen->error;
      return out;
    }
    return override_ready_document(chosen->path);
  }
  Json out = runtime_document("missing");
  out["version"] = kPinnedBrowserVersion;
  out["download_bytes"] = kPinnedBrowserDownloadBytes;
  return out;
}

std::variant<Json, std::string> start_browser_runtime_install() {
  if (auto chosen = browser_executable_override()) {
    if (!chosen->error.empty()) return chosen->error;
    return override_ready_document(chosen->path);
  }
  return std::string(kBrowserRuntimeNotConfiguredText);
}

BrowserRuntimeReady ensure_browser_runtime_ready() {
  if (auto chosen = browser_executable_override()) return {chosen->path, chosen->error};
  return {{}, kBrowserRuntimeNotConfiguredText};
}

}  // namespace qm::browser
