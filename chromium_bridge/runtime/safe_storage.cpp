/*
 * Gets a password into the keychain under the resolved service name without prompting, and reports
 * 0 once it is readable. One path launches this executable again with the probe switch on a
 * background queue, at most once per process, and lets callers wait for its exit status. The other
 * does the keychain work in the calling process: read the branded item, otherwise copy the legacy
 * one or generate a new one, add it, then read it back. The service name and the probe's group and
 * status are process-wide, each set up through a once guard or an atomic.
 */
#include "chromium_bridge/runtime/safe_storage.h"

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "platform/dispatch_sync.h"
#include "platform/executable_path.h"
#include "platform/main_bundle.h"
#include "platform/system_log.h"
#include "platform/task.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::AuthenticationContext;
using qm::platform::OSStatus;
using qm::platform::Ref;

constexpr const char* kSafeStorageAccount = "Chromium";
constexpr const char* kLegacySafeStorageService = "Chromium Safe Storage";
constexpr const char* kProbeSwitch = "--prepare-chromium-safe-storage";
constexpr size_t kMaxServiceNameBytes = 21;
constexpr size_t kKeyBytes = 16;
constexpr size_t kPathBufferBytes = 1024;
constexpr double kProbeTimeoutSeconds = 3.0;
// Longer than the 3 s the child gets, so a hanging child is normally killed and its failure stored
// before the waiter gives up.
constexpr auto kProbeWait = std::chrono::seconds(5);

qm::platform::DispatchOnce g_safe_storage_service_once;
NSString* g_safe_storage_service = nullptr;

qm::platform::DispatchOnce g_safe_storage_probe_once;
qm::platform::DispatchGroup* g_safe_storage_probe_group = nullptr;
// Starts at 1, so a probe that has not stored a result never reads as success.
std::atomic<int32_t> g_safe_storage_probe_status{1};

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The "packaging"."safe_storage_service" text of the bundle's engine
// version file, when it is a usable service name.
std::string packaged_service_name() {
  // Every failure from here on, whether a missing file, bad JSON or a wrong type, gives an empty
  // string, which the resolver replaces with the default name.
  const std::string path = qm::platform::main_bundle_resource_path("cef_version", "json", "Chromium");
  if (path.empty()) return "";
  std::string text;
  if (qm::read_file(path, text) != 0) return "";
  const auto parsed = qm::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return "";
  const qm::Json* packaging = qm::json_member(*parsed, "packaging");
  if (!packaging || !packaging->is_object()) return "";
  const qm::Json* service = qm::json_member(*packaging, "safe_storage_service");
  if (!service || !service->is_string()) return "";
  const std::string name = service->get<std::string>();
  // A name with no ASCII form has no ASCII length to bound; it is refused
  // like an overlong one.
  if (name.empty() || !is_ascii(name) || name.size() > kMaxServiceNameBytes) return "";
  return name;
}

// `format` must hold exactly one %d; snprintf cuts a longer line to 159 characters and still
// terminates it.
void log_status(const char* format, OSStatus status) {
  char line[160];
  std::snprintf(line, sizeof line, format, static_cast<int>(status));
  qm::platform::system_log(line);
}

// A zero-length password counts as no password.
bool has_data(const Ref<NSData>& data) { return data && data->length() > 0; }

void run_probe_job() {
  char executable[kPathBufferBytes];
  uint32_t size = sizeof executable;
  int32_t status = 1;
  if (qm::platform::get_executable_path(executable, &size) == 0) {
    // With a null buffer realpath allocates the result, so it is copied and freed here. If
    // resolving fails, status stays 1.
    if (char* resolved = realpath(executable, nullptr)) {
      const std::string path(resolved);
      free(resolved);
      if (path.size() < kPathBufferBytes) {
        Ref<NSURL> url = Ref<NSURL>::adopt(NSURL::file_url(path, false));
        status = QuillmoretChromiumRunSafeStorageProbe(url.get(), {kProbeSwitch}, kProbeTimeoutSeconds);
      }
    }
  }
  // Release pairs with the acquire load in the waiting function.
  g_safe_storage_probe_status.store(status, std::memory_order_release);
}

}  // namespace

NSString* QuillmoretChromiumResolvedSafeStorageServiceName() {
  g_safe_storage_service_once.run([] {
    const std::string packaged = packaged_service_name();
    g_safe_storage_service = NSString::immortal(packaged.empty() ? kDefaultSafeStorageService : packaged);
  });
  return g_safe_storage_service;
}

void QuillmoretChromiumStartSafeStorageProbe() {
  g_safe_storage_probe_once.run([] {
    g_safe_storage_probe_group = new qm::platform::DispatchGroup;  // lives as long as the process
    g_safe_storage_probe_group->async_global(run_probe_job);
  });
}

int32_t QuillmoretChromiumPrepareSafeStorage() {
  // Ensures the group exists before it is dereferenced below, even when nobody started the probe
  // earlier.
  QuillmoretChromiumStartSafeStorageProbe();
  // Giving up does not cancel the job: a later call waits on the same group again and can still
  // get its real status.
  if (!g_safe_storage_probe_group->wait(kProbeWait)) {
    qm::platform::system_log("[Chromium] Safe Storage probe did not finish; continuing with session-only storage.");
    return 1;
  }
  return g_safe_storage_probe_status.load(std::memory_order_acquire);
}

int32_t QuillmoretChromiumRunSafeStorageProbe(const NSURL* executable, const std::vector<std::string>& arguments,
                                              double timeout_seconds) {
  // Written as a negated range so that NaN is refused too; 0 is refused and 10 accepted.
  if (!executable || !executable->is_file_url() || !executable->path().starts_with('/') ||
      !(timeout_seconds > 0 && timeout_seconds <= 10)) {
    return 1;
  }
  Ref<qm::platform::Task> task = Ref<qm::platform::Task>::adopt(
      qm::platform::Task::create(executable->file_system_representation(), arguments));
  task->set_null_device_streams();
  // The handler may run after this call has given up waiting.
  auto ended = std::make_shared<qm::platform::DispatchSemaphore>(0);
  // Set before launch so that a child exiting at once is not missed; the semaphore keeps the
  // signal until the wait.
  task->set_termination_handler([ended](qm::platform::Task*) { ended->signal(); });
  if (task->launch()) return 1;
  // 3.0 becomes 3000 ms; fractions of a millisecond are dropped.
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000.0));
  if (!ended->wait(timeout)) {
    task->send_signal(SIGKILL);
    qm::platform::system_log("[Chromium] Safe Storage startup probe timed out; continuing with session-only storage.");
    return 1;
  }
  // A child ended by a signal has no exit code to hand back, so it counts as a failure.
  if (task->termination_reason() != qm::platform::Task::TerminationReason::kExit) return 1;
  return task->termination_status();
}

Ref<NSData> CopySafeStoragePassword(const std::string& service, const AuthenticationContext* context,
                                    OSStatus* status) {
  qm::platform::KeychainPasswordQuery query;
  query.service = service;
  query.account = kSafeStorageAccount;
  query.context = context;
  query.skip_authentication_ui = true;
  Ref<qm::platform::CountedObject> result;
  *status = qm::platform::keychain_copy_matching(query, &result);
  if (*status != qm::platform::kErrSecSuccess) return nullptr;
  // The cast also yields null for a null result, so success without data becomes the decode error.
  auto* data = dynamic_cast<NSData*>(result.get());
  if (!data) {
    *status = qm::platform::kErrSecDecode;
    return nullptr;
  }
  return Ref<NSData>(data);
}

int32_t QuillmoretChromiumPrepareSafeStorageInProcess() {
  using namespace qm::platform;
  // Comes before the first keychain read, which could otherwise block on a dialog.
  if (keychain_set_user_interaction_allowed(false) != kErrSecSuccess) return 1;
  Ref<AuthenticationContext> context = Ref<AuthenticationContext>::adopt(AuthenticationContext::create());
  context->set_interaction_not_allowed(true);
  const std::string service = QuillmoretChromiumResolvedSafeStorageServiceName()->utf8();

  OSStatus status = kErrSecSuccess;
  Ref<NSData> existing = CopySafeStoragePassword(service, context.get(), &status);
  if (status == kErrSecSuccess && has_data(existing)) return 0;
  // Only a missing item leads on to creation. Any other status, or an item that exists but is
  // empty, ends here, so an existing entry is not replaced.
  if (status != kErrSecItemNotFound) {
    log_status("[Chromium Safe Storage] Branded key is unavailable (OSStatus=%d).", status);
    return 1;
  }

  OSStatus legacy_status = kErrSecSuccess;
  // A usable legacy password is carried over byte for byte, so data encrypted with it stays
  // readable. Any other outcome, not just a missing item, leads to a new random key.
  Ref<NSData> key = CopySafeStoragePassword(kLegacySafeStorageService, context.get(), &legacy_status);
  if (legacy_status != kErrSecSuccess || !has_data(key)) {
    unsigned char random[kKeyBytes];
    if (secure_random_copy_bytes(sizeof random, random) != 0) return 1;
    // Stored as Base64 text rather than raw bytes: 16 bytes give 24 characters when padded.
    const std::string text = encode_base64(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    key = Ref<NSData>::adopt(NSData::create(text.data(), text.size()));
  }

  KeychainPasswordItem item;
  item.service = service;
  item.account = kSafeStorageAccount;
  item.label = service;
  item.accessible = KeychainAccessibility::kAfterFirstUnlock;
  item.value = key.get();
  item.context = context.get();
  const OSStatus added = keychain_add(item);
  // A duplicate means an item already sits under this service and account, perhaps added since the
  // first read. It is left as it is, and the read below decides whether it is usable.
  if (added != kErrSecSuccess && added != kErrSecDuplicateItem) {
    log_status("[Chromium Safe Storage] Could not create the branded key (OSStatus=%d).", added);
    return 1;
  }

  // Success is judged by what can be read back without a prompt, not by the add's status.
  Ref<NSData> stored = CopySafeStoragePassword(service, context.get(), &status);
  if (status == kErrSecSuccess && has_data(stored)) return 0;
  log_status("[Chromium Safe Storage] Could not verify the branded key (OSStatus=%d).", status);
  return 1;
}

}  // namespace qm::chromium_bridge
