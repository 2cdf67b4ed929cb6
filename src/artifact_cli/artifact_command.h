// `dev artifact …` (also `dev artifacts …`): one coordination request to the
// app that owns the terminal or chat run, and its answer printed. `render`
// and `pull` also write the files the app sends back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::artifact_cli {

bool is_artifact_command_word(std::string_view word);

struct ArtifactRequest {
  std::string method;
  Json params = Json::object();
  std::optional<std::string> output_path;  // render and pull; absolute
  std::string working_dir;
};

struct ArtifactContext {
  std::string working_dir;                   // the process's current folder
  std::optional<std::string> worktree_path;  // QUILLMORET_WORKTREE_PATH when non-empty
  int stdin_fd = 0;                          // read only for --stdin
};

// The words from the command word on. Reads standard input only for
// --stdin and the file system only for `publish`.
std::variant<ArtifactRequest, std::string> parse_artifact_command(const std::vector<std::string>& words,
                                                                  const ArtifactContext& context);

// The reference printed for `dev artifact`, `help`, `--help` and `-h`.
std::string artifact_help_text();

// What is printed for the app's `answer`: `render` and `pull` write their
// files first (those written before a failure stay). An error message when
// the answer lacks what the command needs or a file cannot be written.
std::variant<Json, std::string> finish_artifact_answer(const ArtifactRequest& request, Json answer);

// The whole command: nullopt on success or the message for "dev: {}".
std::optional<std::string> run_dev_artifact(const std::vector<std::string>& words);

}  // namespace qm::artifact_cli
