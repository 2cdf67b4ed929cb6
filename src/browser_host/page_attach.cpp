/*
 * Starts Chromium on a session folder's profile, finds or makes its page target, attaches a
 * DevTools session to it and prepares the page before its first navigation. The launch, the target
 * lookup and the attach work on the bare Chromium handle; after that a BrowserPage takes the
 * handle over and the remaining commands go through the page. Failures come back as text in the
 * string side of a variant, and the first one ends the attachment. The attachments of this process
 * share one flag that remembers that the sandbox could not be used.
 */
#include "browser_host/page_attach.h"

#include <atomic>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"
#include "browser_host/cdp.h"
#include "browser_host/host_service.h"
#include "browser_host/page_verbs.h"
#include "browser_host/sessions.h"

namespace qm::browser {

namespace {

// Set once an unsandboxed retry started Chromium; never cleared.
std::atomic<bool> sandbox_unavailable{false};

// The reason stands alone in sandbox_failure_reason; the remedy is added only in the refusal that
// launch_for_page builds.
struct SandboxSignature {
  std::string reason;
  std::string remedy;
};

// Matches by substring on a lower-cased copy, so the phrases below must be written in lower case.
// Only A to Z are folded, which keeps the result independent of the locale.
std::optional<SandboxSignature> find_sandbox_signature(const std::string& log_excerpt) {
  std::string lowered = log_excerpt;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested before the namespace phrases: a log that holds both kinds is answered with the root
  // reason, whose remedy is a different one.
  if (lowered.find("running as root without --no-sandbox") != std::string::npos) {
    return SandboxSignature{"Chrome does not sandbox a browser that root starts", "connect as a user other than root"};
  }
  // One of these phrases is enough, and they share one reason and remedy.
  for (const char* words : {"no usable sandbox", "suid sandbox helper binary", "failed to move to new namespace"}) {
    if (lowered.find(words) != std::string::npos) {
      return SandboxSignature{
          "this host does not let Chrome create the user namespaces its sandbox needs",
          "allow unprivileged user namespaces for Chrome (on Ubuntu 23.10 or later, an AppArmor profile for it or "
          "kernel.apparmor_restrict_unprivileged_userns=0)"};
    }
  }
  return std::nullopt;
}

// `sandboxed` tells how the launch that succeeded was made and ends up in the page's
// chrome_sandbox.
struct Launched {
  std::shared_ptr<ChromiumHandle> handle;
  bool sandboxed = false;
};

// Launches with the sandbox first, and a second time without it only if the log of the failure
// carries a sandbox signature and the caller allows it. The string side is the failure text for
// the user.
std::variant<Launched, std::string> launch_for_page(const std::string& executable, const std::string& log,
                                                    const std::string& profile_dir, bool allow_unsandboxed) {
  // The flag saves a first launch that is expected to fail. A caller that may not skip the sandbox
  // ignores it and still tries a sandboxed launch.
  if (allow_unsandboxed && sandbox_unavailable.load()) {
    auto launched = launch_chromium(log, executable, profile_dir, false);
    if (auto* failure = std::get_if<LaunchFailure>(&launched)) return describe_launch_failure(*failure);
    return Launched{std::get<std::shared_ptr<ChromiumHandle>>(launched), false};
  }
  auto launched = launch_chromium(log, executable, profile_dir, true);
  if (auto* handle = std::get_if<std::shared_ptr<ChromiumHandle>>(&launched)) return Launched{*handle, true};
  const LaunchFailure& failure = std::get<LaunchFailure>(launched);
  auto signature = find_sandbox_signature(failure.log_excerpt);
  // A failure without a signature has some other cause, so it is reported as it is and the sandbox
  // is not dropped for it.
  if (!signature) return describe_launch_failure(failure);
  if (!allow_unsandboxed) {
    return "Chrome's sandbox cannot start on this host: " + signature->reason +
           ". Quillmoret runs Chrome without its sandbox only in a cloud sandbox it created; on this host, " +
           signature->remedy + ".";
  }
  // The retry uses the same profile and log path as the failed launch; if it fails too, its own
  // failure is the one reported.
  auto retried = launch_chromium(log, executable, profile_dir, false);
  if (auto* second = std::get_if<LaunchFailure>(&retried)) return describe_launch_failure(*second);
  // Set only after the retry succeeded. When both launches fail, the next attachment starts with
  // the sandbox again.
  sandbox_unavailable.store(true);
  return Launched{std::get<std::shared_ptr<ChromiumHandle>>(retried), false};
}

// For steps that only need to know whether the command failed; the reply stays in the result for
// callers that read it.
std::optional<std::string> failure_of(const CdpResult& result) {
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

// The first page target's id, or one made at about:blank; nullopt with
// `error` set on a failure.
std::optional<std::string> page_target_id(ChromiumHandle& handle, std::string& error) {
  // No session id is passed, because Target commands here address the browser and no page session
  // exists yet.
  auto targets = send_cdp_command(handle, std::nullopt, "Target.getTargets", Json::object(), 30);
  if (auto failed = failure_of(targets)) {
    error = *failed;
    return std::nullopt;
  }
  const Json& result = std::get<Json>(targets);
  const Json* infos = result.is_object() ? json_member(result, "targetInfos") : nullptr;
  if (infos && infos->is_array()) {
    for (const Json& info : *infos) {
      // Chromium also lists targets of other types, such as service workers, which cannot serve as
      // the page.
      if (!info.is_object() || json_string_or(info, "type") != "page") continue;
      const Json* id = json_member(info, "targetId");
      if (id && id->is_string()) return id->get<std::string>();
      // A page entry without a string id ends the search, and a new target is made below.
      break;
    }
  }
  // Reached when the reply held no usable page entry, including a reply of an unexpected shape.
  auto created = send_cdp_command(handle, std::nullopt, "Target.createTarget", Json{{"url", "about:blank"}}, 30);
  if (auto failed = failure_of(created)) {
    error = *failed;
    return std::nullopt;
  }
  const Json& made = std::get<Json>(created);
  const Json* id = made.is_object() ? json_member(made, "targetId") : nullptr;
  if (!id || !id->is_string()) {
    error = "Chromium returned no page target";
    return std::nullopt;
  }
  return id->get<std::string>();
}

}  // namespace

// The handle and its connection are tested before the flag is read, so a page without either
// counts as not running.
bool page_is_running(const BrowserPage& page) {
  return page.browser && page.browser->connection && !page.browser->connection->stopped.load();
}

std::string sandbox_failure_reason(const std::string& log_excerpt) {
  auto signature = find_sandbox_signature(log_excerpt);
  return signature ? signature->reason : std::string();
}

// Order matters here: the target must be known before the attach, the session before the page
// commands, and the page's setup before the navigation.
std::variant<std::shared_ptr<BrowserPage>, std::string> attach_browser_page(
    const std::string& executable, const std::string& session_folder, const PageIdentity& identity,
    const std::string& url, bool allow_unsandboxed) {
  const std::string profile_dir = join_path(session_folder, "profile");
  const std::string log = join_path(session_folder, "browser.log");
  auto launched = launch_for_page(executable, log, profile_dir, allow_unsandboxed);
  if (auto* error = std::get_if<std::string>(&launched)) return *error;
  Launched& chromium = std::get<Launched>(launched);

  std::string error;
  auto target = page_target_id(*chromium.handle, error);
  if (!target) return error;
  const std::string target_id = *target;
  {
    // The live state has its own lock, apart from the page's page_lock. The id is stored before
    // the attach command is sent, so it is in place once the session exists.
    LivePageState& live = *chromium.handle->connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    live.target_id = target_id;
  }
  // With `flatten`, messages of the page session travel on the same connection and are told apart
  // by their session id, which is why send_page_command passes that id along.
  auto attached = send_cdp_command(*chromium.handle, std::nullopt, "Target.attachToTarget",
                                   Json{{"flatten", true}, {"targetId", target_id}}, 30);
  if (auto failed = failure_of(attached)) return *failed;
  const Json& attachment = std::get<Json>(attached);
  const Json* session = attachment.is_object() ? json_member(attachment, "sessionId") : nullptr;
  if (!session || !session->is_string()) return std::string("Chromium returned no page session");

  auto page = std::make_shared<BrowserPage>();
  page->browser_id = identity.browser_id;
  page->session_id = identity.session_id;
  page->worktree_path = identity.worktree_path;
  page->owner_id = identity.owner_id;
  page->profile = identity.profile;
  page->cdp_session_id = session->get<std::string>();
  // New for each attachment. check_viewer compares a viewer's runtime_generation with it, so a
  // viewer of an earlier Chromium is told to reconnect even if the browser id is the same.
  page->runtime_generation = new_uuid_v4();
  page->downloads_path = join_path(session_folder, "downloads");
  page->browser = chromium.handle;
  page->chrome_sandbox = chromium.sandboxed;
  chromium.handle.reset();  // the page holds the only reference: a failure below closes Chromium

  // The folder is prepared before Browser.setDownloadBehavior names it below.
  if (auto failed = ensure_browser_state_dir(page->downloads_path)) return *failed;
  // Chromium sends the events of these domains only once they are enabled; enabling them after the
  // navigation would lose events of the first document.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    if (auto failed = failure_of(send_page_command(*page, domain, Json::object()))) return *failed;
  }
  // browser_page_json reports this 1280 by 800 viewport as constants, so a change of size has to
  // be made in both places.
  if (auto failed = failure_of(send_page_command(
          *page, "Emulation.setDeviceMetricsOverride",
          Json{{"deviceScaleFactor", 1}, {"height", 800}, {"mobile", false}, {"width", 1280}}))) {
    return *failed;
  }
  // Target events are not followed: popups are neither attached nor shown.
  if (auto failed = failure_of(
          send_cdp_command(*page->browser, std::nullopt, "Target.setDiscoverTargets", Json{{"discover", true}}, 30))) {
    return *failed;
  }
  // Sent to the browser, not the page session. The path goes through to_valid_utf8 because a file
  // path may hold bytes that JSON text cannot carry.
  if (auto failed = failure_of(send_cdp_command(
          *page->browser, std::nullopt, "Browser.setDownloadBehavior",
          Json{{"behavior", "allow"}, {"downloadPath", to_valid_utf8(page->downloads_path)}, {"eventsEnabled", true}},
          30))) {
    return *failed;
  }
  // Last, when events, viewport and downloads are set up. It returns on the reply to
  // Page.navigate, without waiting for the load event.
  auto navigated = navigate_browser_page(*page, url);
  if (auto* error = std::get_if<std::string>(&navigated)) return *error;
  return page;
}

// The URL, title, state and generation come from the session record built from the page; the
// identity and paths are read from the page directly.
Json browser_page_json(const BrowserPage& page) {
  const BrowserSessionRecord record = browser_record_from_page(page);
  Json out = Json::object();
  // The same value under three names, since a browser here has one page.
  out["id"] = page.browser_id;
  out["browser_id"] = page.browser_id;
  out["page_id"] = page.browser_id;
  out["session_id"] = page.session_id;
  out["url"] = record.url;
  out["title"] = record.title;
  out["profile"] = page.profile;
  out["worktree_path"] = page.worktree_path;
  out["owner_id"] = page.owner_id;
  out["state"] = record.state;
  out["generation"] = record.generation;
  out["runtime_generation"] = page.runtime_generation;
  out["engine"] = "chromium";
  out["requested_engine"] = "chromium";
  out["remote"] = true;
  out["viewport"] = Json{{"height", 800}, {"width", 1280}};
  out["downloads_path"] = to_valid_utf8(page.downloads_path);
  out["chrome_sandbox"] = page.chrome_sandbox;
  return out;
}

}  // namespace qm::browser
