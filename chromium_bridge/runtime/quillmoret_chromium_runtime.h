// The process-wide runtime that brings the engine into the host's process:
// loads the framework before the application starts, installs the
// application class, decides between persistent and session-only storage,
// fills the engine's settings and starts it; and shuts it down again.
// Everything but sharedRuntime and isInitialized is main-thread only.
#pragma once

#include <functional>
#include <string>

#include "chromium_bridge/runtime/runtime_error.h"
#include "platform/counted_object.h"
#include "platform/ns_url.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumRuntime {
 public:
  static QuillmoretChromiumRuntime& sharedRuntime();
  static std::string cefVersion();       // "154.0.33+ga03e714+chromium-154.0.8037.94"
  static std::string chromiumVersion();  // "154.0.8037.94"

  bool loadFrameworkBeforeMain(ErrorOut error);
  bool installApplicationBeforeMain();
  // A null helper URL means the helper inside the main bundle.
  bool initializeWithCacheRootURL(const NSURL* cacheRoot, const NSURL* helperExecutable, ErrorOut error);

  bool isInitialized() const;
  bool usesEphemeralProfileStorage() const;
  // The root in use while initialised (the session-only root when
  // session-only), else null.
  qm::platform::Ref<NSURL> effectiveCacheRootURL() const;

  void doMessageLoopWork();
  // Shuts the engine down and waits until the cleanup queue has run what
  // was queued so far; nothing when not initialised or off the main thread.
  void shutdown();
  // Shuts the engine down when initialised (on the main thread), then runs
  // `completion` on the main thread after every removal queued before it.
  void shutdownWithStorageCleanupCompletion(std::function<void()> completion);
  void shutdownCEF();

 private:
  QuillmoretChromiumRuntime() = default;  // initPrivate
};

// The storage decision of the attempt under way (cleared by a failed
// initialisation and at shutdown).
bool UsesEphemeralProfileStorageFlag();
bool UseMockKeychainFlag();

}  // namespace qm::chromium_bridge
