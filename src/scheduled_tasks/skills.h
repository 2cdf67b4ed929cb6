// Skill files of agent runs: each run gets a private snapshot of its task's
// skill folders beside its run log, and its prompt a note listing every
// SKILL.md of the snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduled_tasks/records.h"

namespace qm::scheduled_tasks {

// Standard-alphabet Base64 with canonical "=" padding. Errors: "Invalid
// symbol {byte}, offset {offset}.", "Invalid last symbol {byte}, offset
// {offset}." (non-zero trailing bits), "Invalid input length: {symbols}",
// "Invalid padding".
std::optional<std::string> decode_skill_base64(std::string_view text, std::string* error);

// <store>/logs/<id>.skills for the run log <store>/logs/<id>.log.
std::string skills_root_for_log(const std::string& log_path);

// Writes the files into a new staging folder beside `skills_root` (never
// following a link) and renames it into place. Nothing, or the error that
// ends the run; after a failure nothing of the staging folder is left.
std::optional<std::string> snapshot_skill_files(const std::vector<SkillFile>& files, const std::string& skills_root);

// "- " and the JSON string of skills_root/relativePath, for every file
// whose final path component is "SKILL.md", in order.
std::vector<std::string> skill_md_lines(const std::vector<SkillFile>& files, const std::string& skills_root);

// The note naming the lines, escaped for markup, inside the context tags;
// empty when there are no lines.
std::string skills_context_block(const std::vector<std::string>& lines);

}  // namespace qm::scheduled_tasks
