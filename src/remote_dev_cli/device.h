// `dev device`: lists the host's simulators and emulators, opens one with a
// viewer tab in the owning app, drives the selected device through the
// automation words, closes it, and serves the device MCP server. It speaks
// the four `device.` methods and, for the viewer, `terminal.control`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::dev {

// The device reference, printed for `dev device help` and used as the
// message of a malformed open or run (no trailing newline).
std::string_view device_help_text();

// Who holds a device session: the terminal, else "chat:<run id>", else
// "desktop". Empty variables count as unset.
std::string device_owner();

// The terminal.control params of a viewer action (`device_open` or
// `device_close`): `action`, `cwd` and the caller's identity. Fails outside
// a terminal or Chat, or when the current folder cannot be read.
Result<Json> device_request_context(std::string_view action);

// `text` in single quotes for a POSIX shell; each quote inside becomes '"'"'.
std::string shell_quote_single(std::string_view text);

// The words after `device` (none for `dev help device`); `json` is set by
// `dev --json device …`. Gives nullopt on success or the message the
// dispatcher prints as "dev: {}". Output appears only once a command
// succeeded.
std::optional<std::string> run_dev_device(const std::vector<std::string>& words, bool json);

}  // namespace qm::dev
