// The two scripts that `dev` writes out and runs: the system script, which
// takes every command without a native handler (bash replaces `dev`), and the
// browser script (a `/bin/sh` child that `dev` waits for).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
// The embedded texts, compiled in from the files beside this header.
std::string_view embedded_dev_system_script();
std::string_view embedded_dev_browser_script();
}  // namespace qm

namespace qm::dev {

// The system script with its version stamped in.
std::string stamped_system_script(std::string_view text);

// Writes `text` as `dir/name` (mode 0700, atomically) unless the file already
// holds exactly those bytes; `dir` must be (or becomes) a folder of the user
// that nobody else can write. Gives the file's path, or the error in `error`
// (naming the folder when `*folder_failed` is set, else the system error text).
std::optional<std::string> stage_script(const std::string& dir, const std::string& name, std::string_view text,
                                        std::string* error, bool* folder_failed = nullptr);

// Stages the system script and replaces the process with bash running it
// on `args`. Returns only with an error message.
std::string run_system_script(const std::vector<std::string>& args, std::string_view text);

// Stages `text` as the browser script under `browser_home` and runs it with
// `/bin/sh` on `words`, waiting for it. Gives nullopt when it exits 0.
std::optional<std::string> run_browser_script(const std::string& browser_home, const std::vector<std::string>& words,
                                              std::string_view text);

// Waits for a child that shares our terminal (own_process_group false),
// with SIGINT and SIGQUIT ignored meanwhile so that Ctrl-C ends only the
// child. Gives 0, or the errno of the failed wait.
int wait_attached_child(pid_t pid, int* wait_status);

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string wait_status_text(int wait_status);

// The running program's absolute path (for the transport variables).
std::optional<std::string> current_executable_path(std::string* error);

}  // namespace qm::dev
