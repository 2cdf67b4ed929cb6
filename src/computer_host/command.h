// The computer command dispatcher: `argv` to a verb with options and
// positional words, the caller's worktree and participant id, the computer
// the verb applies to, and the verb's handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "computer_host/computer.h"
#include "computer_host/status.h"

namespace qm::computer {

// The usage text of `dev computer` (the whole "usage" of the help verb).
extern const char* const kComputerUsage;

struct ComputerCommand {
  std::string verb;
  Json options = Json::object();  // option name ("-" turned to "_") to value
  std::vector<std::string> positional;
};

// Given by the viewer instead of a worktree and an agent identity.
struct ComputerViewerContext {
  std::string computer_id;
  std::string actor;  // "viewer:..."
  std::string worktree_path;
  // When set, "frame" leaves its image here (the Base64 text it shares with
  // the computer) and the caller adds it to the result, so the text is not
  // copied while the computer is locked.
  std::shared_ptr<const std::string>* frame_image = nullptr;
};

// An unsigned 64-bit decimal number with at most one leading "+".
std::optional<uint64_t> parse_unsigned_word(std::string_view text);

// Steps 1-4 of parsing (the viewer's id is applied by the dispatcher).
std::variant<ComputerCommand, std::string> parse_computer_command(const Json& params);

// The caller's worktree root: canonical, a directory, then the nearest
// folder upwards that holds ".git" (itself when none).
std::variant<std::string, std::string> resolve_computer_worktree(const Json& params);
// "agent:" + chat_run_id, else terminal_id, else "worktree".
std::string agent_actor(const Json& params);

// One verb's view of the request.
struct VerbCall {
  ComputerHostState& state;
  const Json& params;
  const ComputerCommand& command;
  const ComputerViewerContext* viewer;  // null for an agent request
  std::string actor;
  std::string worktree_root;
  ComputerHandle handle;  // the selected computer (locked while the handler runs)
  Instant now;

  bool from_viewer() const { return viewer != nullptr; }
  Computer& computer() const { return *handle; }
};

JsonOutcome run_computer_command(ComputerHostState& state, const Json& params,
                                 const ComputerViewerContext* viewer = nullptr);

}  // namespace qm::computer
