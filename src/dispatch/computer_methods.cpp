// computer.command (forwarded to the computer host) and computer.policy (the
// per-app approvals of native-policy.json, kept here).
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "computer_host/state_files.h"
#include "computer_remote/host_client.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"

namespace qm {

namespace {

// Counted in bytes, not characters: 512 ASCII letters fit, but only 256 characters that take two
// bytes each in UTF-8.
constexpr size_t kMaxAppIdentifierBytes = 512;

RpcResult computer_failure(std::string message) {
  return RpcResult::failure(rpc_code::kComputerFailed, std::move(message));
}

RpcResult handle_computer_command(const RequestContext& ctx) {
  auto outcome = computer::route_computer_command(ctx.params());
  // The outcome holds either an error text or the JSON answer, so the text must be ruled out
  // before the answer is taken from it.
  if (auto* error = std::get_if<std::string>(&outcome)) return computer_failure(*error);
  return RpcResult::success(std::get<Json>(std::move(outcome)));
}

// One byte sequence of 1-512 bytes without C0, DEL or C1 control characters.
bool is_app_identifier(const Json* app) {
  if (!app || !app->is_string()) return false;
  const auto& text = app->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxAppIdentifierBytes) return false;
  // Text that the conversion changes was not valid UTF-8. This comes before the loop, whose C1
  // test relies on well-formed two-byte sequences.
  if (to_valid_utf8(text) != text) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Read, change and write happen under this lock, so no approval is lost.
std::mutex& policy_lock() {
  static std::mutex lock;
  return lock;
}

RpcResult handle_computer_policy(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string home = computer::computer_home_dir();
  if (auto failed = computer::ensure_private_state_dir(home)) return computer_failure(*failed);
  const Json* app = params.is_object() ? json_member(params, "app") : nullptr;
  if (!is_app_identifier(app)) return computer_failure("An app identifier is required");
  const std::string& id = app->get_ref<const std::string&>();

  // Held until the method returns, so it spans the read, the change and the write.
  std::lock_guard<std::mutex> guard(policy_lock());
  const std::string path = join_path(home, "native-policy.json");
  // This closed default stays in place when the file is missing, cannot be parsed, or holds
  // something other than null or an object, such as an array.
  Json policy = Json::object();
  policy["enabled"] = false;
  policy["allowed_apps"] = Json::array();
  std::string text;
  if (int err = read_file(path, text); err == 0) {
    auto parsed = parse_json_strict(text);
    if (!parsed) {
      move_state_file_aside(path);
    } else if (parsed->is_null()) {
      // A null file loses the default "enabled" too: a withdrawal then writes only "allowed_apps",
      // while an approval adds "enabled" itself.
      policy = Json::object();
    } else if (parsed->is_object()) {
      // The whole object is taken over, so members this method does not know survive the rewrite.
      policy = std::move(*parsed);
    }
  } else if (err != ENOENT) {
    // An unreadable policy is never written over.
    return computer_failure(os_error_text(err));
  }

  std::vector<std::string> apps;
  if (const Json* list = json_member(policy, "allowed_apps"); list && list->is_array()) {
    bool all_strings = true;
    for (const auto& v : *list) all_strings = all_strings && v.is_string();
    // The list counts as a whole or not at all: with ["a", 3] on disk, approving "b" writes ["b"].
    if (all_strings) {
      for (const auto& v : *list) apps.push_back(v.get<std::string>());
    }
  }
  if (bool_param(params, "approve")) {
    if (std::find(apps.begin(), apps.end(), id) == apps.end()) apps.push_back(id);
    policy["enabled"] = true;
  } else {
    // Withdrawing an app leaves "enabled" as it was, even when the list becomes empty. Withdrawing
    // one that is not listed changes nothing but still writes the file.
    apps.erase(std::remove(apps.begin(), apps.end(), id), apps.end());
  }
  policy["allowed_apps"] = apps;
  if (auto failed = computer::write_private_file_atomically(path, dump_json(policy))) {
    return computer_failure(*failed);
  }
  return RpcResult::success(std::move(policy));
}

constexpr MethodRow kComputerMethods[] = {
    {"computer.command", kExactMatch, kRunsOnWorker, handle_computer_command},
    {"computer.policy", kExactMatch, kRunsOnWorker, handle_computer_policy},
};

}  // namespace

std::span<const MethodRow> computer_methods() { return kComputerMethods; }

}  // namespace qm
