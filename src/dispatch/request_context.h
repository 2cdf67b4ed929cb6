// What every method handler receives, and the shape of a row of the method
// table that each family of methods lists in its own file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "wire/handshake.h"
#include "wire/rpc.h"

namespace qm {

struct ServerState;

struct RequestContext {
  const RpcRequest& request;
  ServerState& state;
  SessionTokenRegistry& tokens;
  const ClientContext& client;
  size_t connected_client_count = 1;

  const Json& params() const { return request.params; }
  const std::string& method() const { return request.method; }
  const std::string& client_id() const { return client.client_id; }
};

using MethodHandler = RpcResult (*)(const RequestContext&);
// Runs a request that came without an id; nothing is answered.
using NotificationHandler = void (*)(const RequestContext&);

// How a row matches a method name.
enum class MethodMatch {
  kExact,
  kPrefix,       // every name that begins with the row's name ("scheduledTask/")
  kBrowserRule,  // "browser." names of letters, digits, "_" and "."
};

// Where a request with an id runs: on the connection's thread, or on its
// background worker.
enum class MethodPlace { kInline, kWorker };

// The ownership rule the router applies before the handler runs.
enum class OwnershipCheck {
  kNone,
  kConversationControl,       // only the Mac that holds a shared conversation drives it
  kSharedConversationAttach,  // a Chat joins a shared conversation only from its Mac
};

inline constexpr MethodMatch kExactMatch = MethodMatch::kExact;
inline constexpr MethodMatch kPrefixMatch = MethodMatch::kPrefix;
inline constexpr MethodMatch kBrowserNameRule = MethodMatch::kBrowserRule;
inline constexpr MethodPlace kRunsInline = MethodPlace::kInline;
inline constexpr MethodPlace kRunsOnWorker = MethodPlace::kWorker;

// One row of the method table. A row whose handler is null answers
// "Method not found" (the method is known, its subsystem is not here yet).
// A prefix or rule row serves every name it matches with one handler, which
// reads the full name from its context.
struct MethodRow {
  std::string_view name;
  MethodMatch match = kExactMatch;
  MethodPlace place = kRunsInline;
  MethodHandler handler = nullptr;
  OwnershipCheck ownership = OwnershipCheck::kNone;
  // Requests without an id are dropped unless the row has this.
  NotificationHandler notification = nullptr;
  // Prefix and rule rows: the place of one full name (null: `place` for all).
  MethodPlace (*place_of)(std::string_view method) = nullptr;
  // Prefix and rule rows: the answer to a name the family does not serve
  // (null: the family serves every name it matches).
  std::optional<RpcError> (*refuse_name)(std::string_view method) = nullptr;
};

// A handler by name, for the router's test hooks.
struct MethodBinding {
  std::string_view name;
  MethodHandler handler;
};

}  // namespace qm
