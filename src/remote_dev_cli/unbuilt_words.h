// Native words whose subsystems are not part of this build: each fails with
// one message until its module provides it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::dev {

// `dev device …` and `dev help device` (with `json` for `dev --json device`).
std::optional<std::string> run_dev_device(const std::vector<std::string>& words, bool json);

// `dev computer <verb> …` and `dev computer mcp`: `words` follow `computer`.
std::optional<std::string> run_dev_computer_command(const std::vector<std::string>& words);

}  // namespace qm::dev
