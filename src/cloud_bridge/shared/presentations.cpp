#include "cloud_bridge/shared/presentations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/json_dumped_text.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "cloud_bridge/request_params.h"
#include "cloud_bridge/shared/conversation_locks.h"
#include "cloud_bridge/shared/ids.h"
#include "wire/frame_stretch_file.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kNoCheckpoint[] = "No conversation checkpoint is available on the VM";

std::string presentations_folder(const CloudBridgeState& state, const Workspace& workspace) {
  return join_path(workspace_folder(state.bridge_dir, workspace.id), "presentations");
}

// A copy of the session of `session_id` (canonical) among the workspace's
// shared sessions as the registry holds them now. Takes the registry lock.
TextResult<Session> shared_session(CloudBridgeState& state, const Workspace& workspace, const std::string& session_id) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  for (const auto& [key, held] : state.records.workspaces) {
    if (!cloud_ids_equal(held.id, workspace.id)) continue;
    for (const auto& [session_key, session] : held.sessions) {
      if (cloud_ids_equal(session_key, session_id)) return session;
    }
    return TextResult<Session>::failure("Cloud conversation is no longer shared");
  }
  return TextResult<Session>::failure("Cloud workspace has no local bridge");
}

// The canonical form of `params.session_id`, or the refusal.
TextResult<std::string> checkpoint_session_id(const Json& params) {
  auto raw = require_string_param(params, "session_id");
  if (!raw.ok()) return raw;
  auto canonical = canonical_uuid_text(raw.value());
  if (!canonical) return TextResult<std::string>::failure("Invalid conversation identity");
  return *canonical;
}

// The shared conversation that `params.session_id` names, with its
// conversation lock held for the life of the object; `error` says why there
// is none (the lock is then held only when the id was valid).
struct CheckpointConversation {
  CheckpointConversation(CloudBridgeState& state, const Workspace& workspace, const Json& params) {
    auto id = checkpoint_session_id(params);
    if (!id.ok()) {
      error = id.error();
      return;
    }
    session_id = id.value();
    guard = std::make_unique<ConversationGuard>(state, session_conversation_key(workspace.id, session_id));
    auto found = shared_session(state, workspace, session_id);
    if (!found.ok()) {
      error = found.error();
      return;
    }
    session = std::move(found.value());
  }
  std::string file_name() const { return session_id + ".json"; }

  std::string session_id;  // canonical
  std::unique_ptr<ConversationGuard> guard;
  Session session;
  TextError error;
};

// Reads at most `limit` bytes of a regular file that is not a link.
int read_checkpoint_file(const std::string& path, size_t limit, std::string& out) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  char buffer[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

// A cursor over the first bytes of a request's text; running out of them
// means the answer is not known yet.
struct HeadReader {
  std::string_view text;
  size_t pos = 0;
  bool out = false;

  bool more() {
    if (pos < text.size()) return true;
    out = true;
    return false;
  }
  void skip_space() {
    while (more() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  }
  bool take(char c) {
    skip_space();
    if (!more() || text[pos] != c) return false;
    ++pos;
    return true;
  }
  // A string's raw text between its quotes (escapes left as they are).
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const size_t start = pos;
    while (more()) {
      const char c = text[pos];
      if (c == '"') return text.substr(start, pos++ - start);
      pos += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
  }
  // Skips one value of any kind; false when it cannot.
  bool skip_value() {
    skip_space();
    if (!more()) return false;
    if (text[pos] == '"') return string().has_value();
    if (text[pos] != '{' && text[pos] != '[') {
      while (more() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
      return more();
    }
    size_t depth = 0;
    while (more()) {
      const char c = text[pos];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }
};

}  // namespace

ArrivingCheckpoint find_arriving_checkpoint(std::string_view head, size_t* at) {
  // A checkpoint that does not begin within this much is not looked for.
  constexpr size_t kLookedAt = 64 * 1024;
  HeadReader r{head.substr(0, kLookedAt)};
  // Out of bytes: not yet, unless all that is looked at is in.
  const auto undecided = [&] {
    return r.out && head.size() < kLookedAt ? ArrivingCheckpoint::kNotYet : ArrivingCheckpoint::kNone;
  };
  bool method_seen = false;
  if (!r.take('{')) return undecided();
  // Members of the request, then of its params, up to the checkpoint.
  bool in_params = false;
  for (;;) {
    auto key = r.string();
    if (!key || !r.take(':')) return undecided();
    if (!in_params && *key == "method") {
      auto method = r.string();
      if (!method) return undecided();
      if (*method != "cloud.bridge.presentation.put") return ArrivingCheckpoint::kNone;
      method_seen = true;
    } else if (!in_params && *key == "params") {
      if (!method_seen) return ArrivingCheckpoint::kNone;
      if (!r.take('{')) return undecided();
      in_params = true;
      continue;
    } else if (in_params && *key == "presentation") {
      r.skip_space();
      if (!r.more()) return undecided();
      if (r.text[r.pos] != '{') return ArrivingCheckpoint::kNone;
      *at = r.pos;
      return ArrivingCheckpoint::kFound;
    } else if (!r.skip_value()) {
      return undecided();
    }
    if (!r.take(',')) return undecided();
  }
}

TextResult<Json> put_conversation_checkpoint(CloudBridgeState& state, const Workspace& workspace,
                                             const std::string& client_id, const Json& params,
                                             std::string_view request_text, FrameStretchFile* arrived) {
  using Outcome = TextResult<Json>;
  CheckpointConversation conversation(state, workspace, params);
  if (conversation.error) return Outcome::failure(*conversation.error);

  const auto epoch = json_u64(params, "epoch");
  const Session& held = conversation.session;
  if (!held.active_client_id || *held.active_client_id != client_id || !epoch || *epoch != held.epoch) {
    return Outcome::failure("Cloud attachment changed before checkpoint publication");
  }
  const Json* presentation = json_member(params, "presentation");
  if (!presentation || !presentation->is_object()) return Outcome::failure("Missing conversation checkpoint");
  // A large checkpoint usually arrives in the stored form already: its
  // bytes are then written from the request as they are.
  std::string written;
  std::string_view text;
  bool from_request = false;
  if (auto same = dumped_json_text_at(request_text, {"params", "presentation"})) {
    text = *same;
    from_request = true;
  } else {
    written = dump_json(*presentation);
    text = written;
  }
  if (text.size() > kCheckpointLimit) return Outcome::failure("Conversation preview exceeds 8 MiB");

  const std::string folder = presentations_folder(state, workspace);
  for (const std::string& dir : {state.bridge_dir, workspace_folder(state.bridge_dir, workspace.id), folder}) {
    if (auto refused = ensure_bridge_folder(dir)) return Outcome::failure(*refused);
  }
  const std::string path = join_path(folder, conversation.file_name());
  // The copy made while the request arrived holds these very bytes when it
  // began where they begin; else they are written now.
  if (from_request && arrived && arrived->store_as(path, request_text, text)) return Json{{"saved", true}};
  if (int err = write_file_atomically(path, text, kCheckpointFileMode); err != 0) {
    return Outcome::failure(os_error_text(err));
  }
  return Json{{"saved", true}};
}

TextResult<std::string> get_conversation_checkpoint(CloudBridgeState& state, const Workspace& workspace,
                                                    const Json& params) {
  using Outcome = TextResult<std::string>;
  CheckpointConversation conversation(state, workspace, params);
  if (conversation.error) return Outcome::failure(*conversation.error);

  std::string text;
  const std::string path = join_path(presentations_folder(state, workspace), conversation.file_name());
  if (read_checkpoint_file(path, kCheckpointLimit + 1, text) != 0) return Outcome::failure(kNoCheckpoint);
  if (text.size() > kCheckpointLimit || !parse_json_strict(text)) {
    return Outcome::failure("Invalid conversation checkpoint");
  }
  return text;
}

}  // namespace qm::cloud_bridge
