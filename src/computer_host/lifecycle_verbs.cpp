// help, unlock, list, status.
#include "computer_host/verbs.h"

namespace qm::computer {

JsonOutcome verb_help(VerbCall&) {
  Json out = Json::object();
  out["usage"] = kComputerUsage;
  return out;
}

JsonOutcome verb_unlock(VerbCall&) {
  return std::string("unlock_unavailable: Only a Mac's lock screen can be unlocked.");
}

JsonOutcome verb_list(VerbCall& call) {
  Json list = Json::array();
  std::lock_guard<std::mutex> guard(call.state.computers_lock);
  for (const auto& [id, c] : call.state.computers) {
    std::lock_guard<std::mutex> lock(c->lock);
    if (c->worktree_path == call.worktree_root) list.push_back(computer_status_json(*c, call.state.now()));
  }
  Json out = Json::object();
  out["computers"] = std::move(list);
  return out;
}

JsonOutcome verb_status(VerbCall& call) {
  return computer_status_json(call.computer(), call.now);
}

}  // namespace qm::computer
