// Coordination words of `dev` that go to the owning app: `notify`,
// `mail send`, `manager progress|post|artifact`, and the agent renames.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::dev {

// The coordination method and its params built from the words (`notify`,
// `mail` or `manager` first); standard input is read from `stdin_fd` for
// --stdin. Gives the two, or the error message; nothing is sent.
struct CoordinationCommand {
  std::string method;
  Json params = Json::object();
};
std::variant<CoordinationCommand, std::string> parse_coordination_command(const std::vector<std::string>& words,
                                                                         int stdin_fd = 0);

// Parses, sends `terminal.control` and prints the answer as compact JSON.
std::optional<std::string> run_dev_coordination(const std::vector<std::string>& args);

// The params of `agent.rename` from the words after `rename`, or the error
// message.
std::variant<Json, std::string> parse_agent_rename_args(const std::vector<std::string>& options);

// The value of the rename option `name`: `inline_value` (the text after
// "="), or else the word after `*pos`, consumed. Empty values are refused.
std::variant<std::string, std::string> take_rename_option_value(const std::string& name,
                                                                const std::optional<std::string>& inline_value,
                                                                const std::vector<std::string>& words, size_t* pos);

// The line printed for the daemon's answer to `agent.rename`.
std::string rename_outcome_line(const Json& result);

// `rename <options>` and `agent rename <options>`: `options` are the words
// after `rename`. Sends `agent.rename` and prints the outcome line.
std::optional<std::string> run_dev_rename(const std::vector<std::string>& options);

}  // namespace qm::dev
