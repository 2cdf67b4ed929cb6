/*
 * Answers two native commands with a fixed error text and does no work.
 */
#include "remote_dev_cli/unbuilt_words.h"

namespace qm::dev {

std::optional<std::string> run_dev_device(const std::vector<std::string>&, bool) {
  return "`dev device` (the device bridge) is not part of this build yet";
}

// `words` must not be empty, since the message names its first entry.
std::optional<std::string> run_dev_computer_command(const std::vector<std::string>& words) {
  return "`dev computer " + words.front() + "` (the computer host) is not part of this build yet";
}

}  // namespace qm::dev
