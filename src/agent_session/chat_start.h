// agentChat/start: checking the request, resolving the provider command,
// starting the provider in its own process group and recording the run.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_session/agent_registry.h"
#include "base/json.h"

namespace qm::agent_session {

inline constexpr const char* kDaemonVersion = "0.9.61";

struct StartStructuredChatRequest {
  std::string terminal_id;
  std::string launch_id;
  std::string provider_session_id;
  std::optional<std::string> run_id;
  std::vector<std::string> command;
  std::string cwd;
  std::optional<std::string> shell;
  std::map<std::string, std::string> environment;
  std::string stdin_text;
  bool keep_stdin_open = false;
  bool shared_app_server = false;
};

// Reads the params (an object, or an array of the eleven values in order).
// Nothing with the reader's text in `error` when they do not fit.
std::optional<StartStructuredChatRequest> read_start_request(const Json& params, std::string* error);

struct StartedChat {
  std::string run_id;
  uint64_t next_sequence = 1;
  std::string executable;
  std::optional<std::string> version;
  bool shared_app_server = false;
};

struct StartOutcome {
  std::optional<StartedChat> started;
  std::string error;
};

// `chat_lock` holds the registry's lock on entry and on return; it is
// released only while the initial input is written, after the run and its
// readers exist.
StartOutcome start_structured_chat(AgentRegistry& registry, std::unique_lock<std::mutex>& chat_lock,
                                   const std::string& client_id, StartStructuredChatRequest request);

// "{name} must be a UUID" unless the value is one.
std::optional<std::string> require_uuid(const std::string& value, const std::string& name);

// Nothing when `command` resumes exactly the binding's provider session
// ("--resume" and the id, or "--resume=<id>", for claude; the word "resume"
// and later the id for the others); else the failure text.
std::optional<std::string> validate_resume_command(const SessionBinding& binding,
                                                   const std::vector<std::string>& command);

// The provider name recorded for a resolved command.
std::string provider_name_for_command(const std::vector<std::string>& command);

// The provider's environment (step by step as the start prepares it): the
// daemon's own, the request's entries, then the managed variables when the
// daemon has a socket path. `managed_bin_ok` says whether the managed bin
// folder may join PATH.
std::map<std::string, std::string> build_provider_environment(const std::map<std::string, std::string>& daemon_env,
                                                              const std::map<std::string, std::string>& request_env,
                                                              const std::string& run_id, const std::string& cwd,
                                                              const std::string& terminal_id,
                                                              bool is_agent_program, bool managed_bin_ok);

}  // namespace qm::agent_session
