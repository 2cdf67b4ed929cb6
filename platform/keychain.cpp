/*
 * Keeps generic passwords in a process-wide map from service and account to item, and supplies
 * random bytes from OpenSSL. The platform calls share one order: journal the call, consult its
 * script, then do the real work, so a scripted failure is journaled but changes nothing in the
 * store. keychain_control works on the same map directly, without journal or scripts. One mutex
 * guards the items and the interaction switch; the switch is stored and reported, and lookups and
 * adds do not consult it.
 */
#include "platform/keychain.h"

#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "platform/double_control.h"
#include "platform/ns_string.h"

namespace qm::platform {
namespace {

struct StoredItem {
  std::string label;
  std::string data;
  KeychainAccessibility accessible = KeychainAccessibility::kWhenUnlocked;
};

struct Store {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, StoredItem> items;  // (service, account)
  bool interaction_allowed = true;
};

// Never freed, so it stays usable while the process exits.
Store& store() {
  static Store* value = new Store;
  return *value;
}

const char* accessibility_name(KeychainAccessibility accessible) {
  return accessible == KeychainAccessibility::kAfterFirstUnlock ? "after-first-unlock" : "when-unlocked";
}

// The scripted status of this call, if any, with the script itself.
std::optional<std::pair<OSStatus, Json>> scripted_status(std::string_view call) {
  // Uses up one of the script's "times", so each platform call must ask only once.
  auto script = consume_scripted_outcome(call);
  if (!script) return std::nullopt;
  const Json* status = json_member(*script, "status");
  // A missing or non-integer status counts as success, so a script may give "result" alone.
  const OSStatus value = status && status->is_number_integer() ? status->get<OSStatus>() : kErrSecSuccess;
  return std::make_pair(value, std::move(*script));
}

Json context_json(const AuthenticationContext* context) {
  // No context is journaled as null, which keeps it apart from a context that allows interaction.
  if (!context) return nullptr;
  return Json{{"interaction_not_allowed", context->interaction_not_allowed()}};
}

}  // namespace

OSStatus keychain_copy_matching(const KeychainPasswordQuery& query, Ref<CountedObject>* result) {
  journal_call("SecItemCopyMatching", {{"service", query.service},
                                       {"account", query.account},
                                       {"context", context_json(query.context)},
                                       {"skip_authentication_ui", query.skip_authentication_ui}});
  *result = nullptr;
  // `*result` has been cleared by now, so every failure below leaves it null rather than holding
  // an earlier object.
  if (auto scripted = scripted_status("SecItemCopyMatching")) {
    if (scripted->first != kErrSecSuccess) return scripted->first;
    // Scripted success with "none" or "string" ends here. Any other "result", or none, goes on to
    // the store and can still end in kErrSecItemNotFound.
    const std::string kind = json_string_or(scripted->second, "result");
    if (kind == "none") return kErrSecSuccess;
    if (kind == "string") {
      *result = Ref<CountedObject>::adopt(NSString::create("not data"));
      return kErrSecSuccess;
    }
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const auto found = s.items.find({query.service, query.account});
  if (found == s.items.end()) return kErrSecItemNotFound;
  *result = Ref<CountedObject>::adopt(NSData::create(found->second.data.data(), found->second.data.size()));
  return kErrSecSuccess;
}

OSStatus keychain_add(const KeychainPasswordItem& item) {
  // Only the value's length is journaled, with 0 for a null value.
  journal_call("SecItemAdd", {{"service", item.service},
                              {"account", item.account},
                              {"label", item.label},
                              {"accessible", accessibility_name(item.accessible)},
                              {"length", item.value ? item.value->length() : 0},
                              {"context", context_json(item.context)}});
  // Scripted success does not skip the store: the item is still added, and a duplicate is still
  // refused.
  if (auto scripted = scripted_status("SecItemAdd"); scripted && scripted->first != kErrSecSuccess) {
    return scripted->first;
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // One lookup both tests and reserves the slot. When the service and account are already present,
  // try_emplace changes nothing, so the first item keeps its label, data and accessibility.
  auto [slot, added] = s.items.try_emplace({item.service, item.account});
  if (!added) return kErrSecDuplicateItem;
  slot->second.label = item.label;
  // A null value is stored as empty data, not refused.
  slot->second.data = item.value ? item.value->bytes() : std::string();
  slot->second.accessible = item.accessible;
  return kErrSecSuccess;
}

OSStatus keychain_set_user_interaction_allowed(bool allowed) {
  journal_call("SecKeychainSetUserInteractionAllowed", {{"allowed", allowed}});
  if (auto scripted = scripted_status("SecKeychainSetUserInteractionAllowed");
      scripted && scripted->first != kErrSecSuccess) {
    return scripted->first;
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.interaction_allowed = allowed;
  return kErrSecSuccess;
}

int secure_random_copy_bytes(size_t count, void* bytes) {
  journal_call("SecRandomCopyBytes", {{"count", count}});
  // On a scripted failure `bytes` is left unwritten, so callers must check the status before using
  // the buffer.
  if (auto scripted = scripted_status("SecRandomCopyBytes"); scripted && scripted->first != 0) {
    return scripted->first;
  }
  // RAND_bytes reports success as 1, which becomes 0 here; other results become -1. It takes an
  // int, so `count` must fit in one.
  return RAND_bytes(static_cast<unsigned char*>(bytes), static_cast<int>(count)) == 1 ? 0 : -1;
}

Json keychain_control(const Json& request) {
  Store& s = store();
  if (const Json* items = json_member(request, "items")) {
    if (!items->is_array()) return Json{{"error", "\"items\" must be an array of items."}};
    // Items are collected here first, so one bad item rejects the request before the store is
    // touched.
    std::vector<std::pair<std::pair<std::string, std::string>, StoredItem>> seeded;
    for (const Json& item : *items) {
      const Json* data = item.is_object() ? json_member(item, "data") : nullptr;
      std::optional<std::string> bytes;
      if (data && data->is_string()) bytes = decode_base64(data->get<std::string>());
      if (!bytes || !json_member(item, "service") || !json_member(item, "service")->is_string() ||
          !json_member(item, "account") || !json_member(item, "account")->is_string()) {
        return Json{{"error", "Each item needs the texts \"service\" and \"account\" and Base64 \"data\"."}};
      }
      StoredItem stored;
      stored.label = json_string_or(item, "label");
      stored.data = std::move(*bytes);
      // Seeded items get this accessibility whatever the request says, whereas keychain_add keeps
      // the one it is given.
      stored.accessible = KeychainAccessibility::kAfterFirstUnlock;
      seeded.emplace_back(std::make_pair(json_string_or(item, "service"), json_string_or(item, "account")),
                          std::move(stored));
    }
    // This lock ends with the enclosing block, before the one below is taken; std::mutex cannot be
    // locked twice by one thread. Between the two, another thread may change the store, and the
    // answer then shows that change.
    std::lock_guard lock(s.mutex);
    // When the request repeats a service and account, its last item wins.
    for (auto& [key, stored] : seeded) s.items.insert_or_assign(key, std::move(stored));
  }
  Json answer = Json::array();
  std::lock_guard lock(s.mutex);
  // The map is ordered by service, then account, so the answer's order does not depend on the
  // order of adding.
  for (const auto& [key, stored] : s.items) {
    answer.push_back({{"service", key.first},
                      {"account", key.second},
                      {"label", stored.label},
                      {"accessible", accessibility_name(stored.accessible)},
                      {"data", encode_base64(stored.data)}});
  }
  return Json{{"items", std::move(answer)}, {"interaction_allowed", s.interaction_allowed}};
}

}  // namespace qm::platform
