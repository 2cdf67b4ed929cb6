// Paths from clients and command lines, and the private state folders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// "~" and "~/..." (and "/~", "/~/...") against $HOME; anything else unchanged.
std::string expand_home_path(std::string_view text);

// expand_home_path, joined to the working folder when relative, made
// canonical when it exists. Fails only when the working folder is unreadable:
// then `error` holds "Failed to resolve current directory: {}".
std::optional<std::string> resolve_absolute_path(std::string_view text, std::string* error = nullptr);

// `path` when absolute, else base + "/" + path.
std::string resolve_relative_path(std::string_view base, std::string_view path);

// $HOME when set (an empty value counts as set), else nullopt.
std::optional<std::string> home_dir();
// The value of an environment variable when present and not empty.
std::optional<std::string> env_nonempty(const char* name);
// TMPDIR or /tmp.
std::string temp_dir();

// A positive whole number of milliseconds from `name`, read only when
// QUILLMORET_RUNNING_TESTS is "1": lets a test on a loaded machine give a
// limit the room it needs. nullopt otherwise.
std::optional<std::chrono::milliseconds> test_duration_setting(const char* name);

// $HOME/.quillmoret, or the fallback in the temporary folder when HOME is unset.
std::string quillmoret_state_dir();

// Makes sure `dir` is a private folder of ours: created 0700 (with missing
// parents) when absent; otherwise it must be a real directory (not a link)
// owned by the effective user with no group or other bits. Never chmods an
// existing folder. On refusal returns false and sets `why`.
bool ensure_private_dir(const std::string& dir, std::string* why = nullptr);
// The same with the mode bits an existing folder must not have chosen by
// the caller (022: nobody else may write it); missing folders are still
// created 0700.
bool ensure_user_dir(const std::string& dir, unsigned refused_bits, std::string* why = nullptr);

// Parent folder of a path ("." when it has none) and the last component.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);
std::string join_path(std::string_view a, std::string_view b);

// Path components as a path comparison sees them: repeated and trailing
// separators and "." steps do not count; a leading "/" is its own component.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace qm
