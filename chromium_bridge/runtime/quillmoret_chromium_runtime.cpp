/*
 * Takes the engine through its life in this process. The working order is loadFrameworkBeforeMain,
 * installApplicationBeforeMain, then initializeWithCacheRootURL, since loading is refused once an
 * application object exists and initialising needs both. Initialising prepares the cache root,
 * chooses persistent or session-only storage and starts the engine with the message pump. What
 * must last as long as the engine sits in one RuntimeState, whose destruction also queues a
 * session-only root for removal. The storage flags are plain globals, read by the command-line
 * callback while the engine starts.
 */
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "chromium_bridge/runtime/browser_process_app.h"
#include "chromium_bridge/runtime/ephemeral_storage.h"
#include "chromium_bridge/runtime/message_pump.h"
#include "chromium_bridge/runtime/quillmoret_chromium_application.h"
#include "chromium_bridge/runtime/runtime_support.h"
#include "chromium_bridge/runtime/safe_storage.h"
#include "platform/application.h"
#include "platform/cef/cef_app.h"
#include "platform/cef/cef_library_loader.h"
#include "platform/dispatch_queue.h"
#include "platform/file_manager.h"
#include "platform/main_bundle.h"
#include "platform/main_thread.h"
#include "platform/process_arguments.h"
#include "platform/system_log.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

// cefVersion() repeats these four numbers in its own literal, so the two have to change together.
constexpr int kChromiumVersion[] = {154, 0, 8037, 94};
constexpr int kProfileInUseExitCode = 24;

// Built locally during initialisation and moved to the global only on success. Until then an early
// return destroys it, and the destructor cleans up a session-only root without extra code on the
// failure paths.
struct RuntimeState {
  CefRefPtr<QuillmoretBrowserProcessApp> app;
  Ref<NSURL> cache_root;
  bool remove_on_release = false;
  bool initialized = false;

  ~RuntimeState() {
    if (remove_on_release) RemoveEphemeralCacheRootInBackground(cache_root.get());
  }
};

std::unique_ptr<RuntimeState> g_runtime_state;
// isInitialized may be asked from any thread: the state's flag, mirrored.
std::atomic<bool> g_runtime_initialized{false};
CefScopedLibraryLoader* g_library_loader = nullptr;
bool g_uses_ephemeral_profile_storage = false;
bool g_use_mock_keychain = false;

void clear_storage_flags() {
  g_uses_ephemeral_profile_storage = false;
  g_use_mock_keychain = false;
}

// Three cases, first match wins. Forced session-only storage, by switch or by the variable being
// exactly "1", also mocks the keychain. The mock switch alone keeps the caller's root if
// IsRuntimeSmokeBundle() is true and goes session-only otherwise. Without either, safe storage is
// prepared: a result of 0 gives persistent storage with the real keychain, any other result
// session-only storage with the mock one.
void decide_storage() {
  const char* forced = std::getenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE");
  if (HasProcessSwitch("--force-ephemeral-chromium-storage") || (forced && std::string_view(forced) == "1")) {
    g_uses_ephemeral_profile_storage = true;
    g_use_mock_keychain = true;
  } else if (HasProcessSwitch("--use-mock-keychain")) {
    g_uses_ephemeral_profile_storage = !IsRuntimeSmokeBundle();
    g_use_mock_keychain = true;
  } else {
    const bool usable = QuillmoretChromiumPrepareSafeStorage() == 0;
    g_uses_ephemeral_profile_storage = !usable;
    g_use_mock_keychain = !usable;
  }
  if (g_uses_ephemeral_profile_storage) {
    qm::platform::system_log(
        "[Chromium] macOS Keychain Safe Storage is unavailable; using private session-only browser storage.");
  }
}

Ref<NSURL> default_helper_executable_url() {
  Ref<NSURL> bundle = Ref<NSURL>::adopt(NSURL::file_url(qm::platform::main_bundle_path(), true));
  return Ref<NSURL>::adopt(bundle->appending(
      "Contents/Frameworks/Quillmoret Chromium Helper.app/Contents/MacOS/Quillmoret Chromium Helper", false));
}

bool is_absolute_file_url(const NSURL* url) { return url && url->is_file_url() && url->path().starts_with('/'); }

// lstat: a directory (not a link) owned by this user, and with `mode` the
// exact permission bits when given.
bool is_owned_directory(const std::string& path, int mode) {
  struct stat st{};
  // The mask 07777 includes the set-id and sticky bits, so a folder with mode 01700 does not pass
  // for 0700; a negative mode skips this test.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (mode < 0 || static_cast<int>(st.st_mode & 07777) == mode);
}

}  // namespace

QuillmoretChromiumRuntime& QuillmoretChromiumRuntime::sharedRuntime() {
  static QuillmoretChromiumRuntime* runtime = new QuillmoretChromiumRuntime;
  return *runtime;
}

std::string QuillmoretChromiumRuntime::cefVersion() { return "154.0.33+ga03e714+chromium-154.0.8037.94"; }

std::string QuillmoretChromiumRuntime::chromiumVersion() {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", kChromiumVersion[0], kChromiumVersion[1], kChromiumVersion[2],
                kChromiumVersion[3]);
  return text;
}

bool QuillmoretChromiumRuntime::loadFrameworkBeforeMain(ErrorOut error) {
  constexpr const char* kTooLate = "CEF must be loaded by the bootstrap before AppKit starts.";
  if (!qm::platform::is_main_thread()) return RuntimeError(error, kRuntimeErrorFrameworkNotLoaded, kTooLate);
  // Tested before the application check, so a repeated call still succeeds after the application
  // object has been created.
  if (g_library_loader) return true;
  if (qm::platform::Application::shared_if_any()) return RuntimeError(error, kRuntimeErrorFrameworkNotLoaded, kTooLate);
  auto loader = std::make_unique<CefScopedLibraryLoader>();
  // On failure the unique_ptr destroys the loader and the global stays null, so a later call
  // starts afresh.
  if (!loader->LoadInMain()) {
    return RuntimeError(error, kRuntimeErrorFrameworkNotLoaded,
                        "Could not load Chromium Embedded Framework from the app bundle's Contents/Frameworks "
                        "directory.");
  }
  g_library_loader = loader.release();  // kept for the life of the process
  return true;
}

// An existing application object cannot be exchanged, so the call then succeeds only if that
// object already has the required class. On a first run the framework has to be loaded before
// this, because loadFrameworkBeforeMain refuses once an application exists.
bool QuillmoretChromiumRuntime::installApplicationBeforeMain() {
  if (!qm::platform::is_main_thread()) return false;
  if (auto* existing = qm::platform::Application::shared_if_any()) {
    return dynamic_cast<QuillmoretChromiumApplication*>(existing) != nullptr;
  }
  auto* application = qm::platform::Application::shared([] { return new QuillmoretChromiumApplication; });
  return dynamic_cast<QuillmoretChromiumApplication*>(application) != nullptr &&
         application->conforms_to_cef_app_protocol();
}

// Works from checks that touch nothing, through preparing the folder, to starting the engine, so a
// wrong thread or a bad URL leaves no trace on disk. Once the engine is up, a further call returns
// true and ignores its arguments.
bool QuillmoretChromiumRuntime::initializeWithCacheRootURL(const NSURL* cacheRoot, const NSURL* helperExecutable,
                                                           ErrorOut error) {
  if (!qm::platform::is_main_thread()) {
    return RuntimeError(error, kRuntimeErrorNotMainThread, "CEF must be initialized on the macOS main thread.");
  }
  if (isInitialized()) return true;
  auto* application = qm::platform::Application::shared_if_any();
  if (!application || !application->conforms_to_cef_app_protocol()) {
    return RuntimeError(error, kRuntimeErrorApplicationProtocol,
                        "The active NSApplication does not implement CefAppProtocol. Configure "
                        "QuillmoretChromiumApplication before starting the SwiftUI application.");
  }
  if (!g_library_loader) {
    return RuntimeError(error, kRuntimeErrorFrameworkNotLoaded,
                        "CEF was not loaded before app startup. Restart with a complete Chromium runtime bundle.");
  }
  if (!is_absolute_file_url(cacheRoot)) {
    return RuntimeError(error, kRuntimeErrorUnusableStorage, "The Chromium cache root must be an absolute file URL.");
  }
  Ref<NSURL> helper = helperExecutable ? Ref<NSURL>(const_cast<NSURL*>(helperExecutable)) : default_helper_executable_url();
  if (!is_absolute_file_url(helper.get())) {
    return RuntimeError(error, kRuntimeErrorUnusableStorage,
                        "The Chromium helper executable must be an absolute file URL.");
  }

  const std::string root = FileSystemPath(cacheRoot);
  Ref<NSError> cause;
  if (!qm::platform::create_directory(root, true, &cause)) return PassError(error, std::move(cause));
  // Kind and owner are checked before the permissions are changed; the second check then demands
  // the exact mode, so a root that did not become 0700 is refused even though the change reported
  // success.
  if (!is_owned_directory(root, -1)) {
    return RuntimeError(error, kRuntimeErrorUnusableStorage,
                        "The Chromium cache root must be an owned directory, not a link or another filesystem "
                        "object.");
  }
  if (!qm::platform::set_posix_permissions(root, 0700, &cause)) return PassError(error, std::move(cause));
  if (!is_owned_directory(root, 0700)) {
    return RuntimeError(error, kRuntimeErrorUnusableStorage,
                        "Could not enforce owner-only (0700) permissions on the Chromium cache root.");
  }

  // This has to precede CreateEphemeralCacheRootURL below: the sweep treats folders with this
  // process's id as stale and would queue the new root for deletion.
  RemoveStaleEphemeralCacheRoots(root);
  decide_storage();

  auto state = std::make_unique<RuntimeState>();
  if (g_uses_ephemeral_profile_storage) {
    Ref<NSError> posix;
    state->cache_root = CreateEphemeralCacheRootURL(root, &posix);
    if (!state->cache_root) {
      // The flags were set by decide_storage and would otherwise keep describing a runtime that
      // never started.
      clear_storage_flags();
      if (posix) return PassError(error, std::move(posix));
      return RuntimeError(error, kRuntimeErrorUnusableStorage, "Could not create private session-only Chromium storage.");
    }
    // Set only now that a root exists; the caller's own root in the other branch is never marked
    // for removal.
    state->remove_on_release = true;
  } else {
    state->cache_root = Ref<NSURL>(const_cast<NSURL*>(cacheRoot));
  }

  char* resolved = realpath(FileSystemPath(state->cache_root.get()).c_str(), nullptr);
  if (!resolved) {
    // errno is saved first because destroying the state may queue a removal and overwrite it.
    const int saved = errno;
    state.reset();
    clear_storage_flags();
    return PassError(error, Ref<NSError>::adopt(NSError::posix(saved)));
  }
  const std::string canonical(resolved);
  free(resolved);

  CefSettings settings;
  settings.size = sizeof(CefSettings);
  // With the external pump on and the multi-threaded loop off, the engine asks for work through
  // OnScheduleMessagePumpWork, which leads to PostMessagePumpWork.
  settings.external_message_pump = 1;
  settings.windowless_rendering_enabled = 0;
  settings.remote_debugging_port = 0;
  settings.log_severity = LOGSEVERITY_WARNING;
  settings.no_sandbox = 0;
  settings.multi_threaded_message_loop = 0;
  settings.root_cache_path = canonical;
  // Persistent storage under "/a/c" gets the profile path "/a/c/Default". Left empty for
  // session-only storage, cache_path makes the engine keep the profile in memory, while
  // root_cache_path still points at the session's folder.
  if (!g_uses_ephemeral_profile_storage) settings.cache_path = canonical + "/Default";
  settings.browser_subprocess_path = FileSystemPath(helper.get());
  settings.main_bundle_path = qm::platform::main_bundle_path();

  state->app = new QuillmoretBrowserProcessApp;
  // Requests can arrive while CefInitialize is still running, and PostMessagePumpWork drops them
  // if no owner thread is set yet.
  InitializeMessagePump();
  const CefMainArgs args(qm::platform::process_argc(), qm::platform::process_argv());
  if (CefInitialize(args, settings, state->app.get(), nullptr)) {
    state->initialized = true;
    g_runtime_state = std::move(state);
    // Stored last and with release order, so a thread that reads true through isInitialized also
    // sees the state assigned above.
    g_runtime_initialized.store(true, std::memory_order_release);
    return true;
  }
  // The code is fetched before the teardown and picks the error: 24 becomes
  // kRuntimeErrorProfileInUse, while any other value, say 1, ends up in the general message as
  // "(exit code 1)".
  const int exit_code = CefGetExitCode();
  InvalidateScheduledMessagePumpWork();
  state.reset();
  clear_storage_flags();
  if (exit_code == kProfileInUseExitCode) {
    return RuntimeError(error, kRuntimeErrorProfileInUse,
                        "An existing Quillmoret process owns the Chromium profile and was notified of this launch.");
  }
  return RuntimeError(error, kRuntimeErrorInitializeFailed,
                      "CefInitialize returned false (exit code " + std::to_string(exit_code) + ").");
}

bool QuillmoretChromiumRuntime::isInitialized() const {
  return g_runtime_initialized.load(std::memory_order_acquire);
}

bool QuillmoretChromiumRuntime::usesEphemeralProfileStorage() const {
  // The flag is set before the engine starts, so it is reported only once initialisation has
  // succeeded.
  return isInitialized() && g_uses_ephemeral_profile_storage;
}

Ref<NSURL> QuillmoretChromiumRuntime::effectiveCacheRootURL() const {
  // Gives the session-only folder when one is in use, else the URL the caller passed in, and null
  // while the engine is not running.
  return isInitialized() && g_runtime_state ? g_runtime_state->cache_root : nullptr;
}

void QuillmoretChromiumRuntime::doMessageLoopWork() {
  if (qm::platform::is_main_thread() && isInitialized()) DoMessagePumpWork();
}

// Does no checks itself; both callers make sure of the main thread and a running engine. The state
// is released only after CefShutdown, so the application object and the cache folder outlast the
// engine's use of them.
void QuillmoretChromiumRuntime::shutdownCEF() {
  InvalidateScheduledMessagePumpWork();
  CefShutdown();
  g_runtime_initialized.store(false, std::memory_order_release);
  if (g_runtime_state) {
    g_runtime_state->initialized = false;
    g_runtime_state->app = nullptr;
  }
  g_runtime_state.reset();  // a session-only root goes to the cleanup queue
  clear_storage_flags();
}

void QuillmoretChromiumRuntime::shutdown() {
  if (!qm::platform::is_main_thread() || !isInitialized()) return;
  shutdownCEF();
  // The queue is serial, so this empty block returns only after the removals queued before it,
  // including those from the startup sweep, have finished.
  EphemeralStorageCleanupQueue().sync([] {});
}

// The completion is delivered even if there was nothing to shut down or the call came from another
// thread; in those cases it just waits for removals already queued.
void QuillmoretChromiumRuntime::shutdownWithStorageCleanupCompletion(std::function<void()> completion) {
  if (qm::platform::is_main_thread() && isInitialized()) shutdownCEF();
  EphemeralStorageCleanupQueue().async([completion = std::move(completion)]() mutable {
    // The completion hops back to the main queue, and an empty one is replaced because calling an
    // empty std::function throws. The lambda is mutable so that the captured function can be moved
    // out.
    qm::platform::dispatch_async_main(completion ? std::move(completion) : std::function<void()>([] {}));
  });
}

// These give the raw flags without asking isInitialized, which is still false when the
// command-line callback needs the keychain choice during CefInitialize.
bool UsesEphemeralProfileStorageFlag() { return g_uses_ephemeral_profile_storage; }
bool UseMockKeychainFlag() { return g_use_mock_keychain; }

}  // namespace qm::chromium_bridge
