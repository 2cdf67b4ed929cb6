// Standard input of a `dev` command that sends it to the app (`--stdin`):
// read to its end, but never more than one request frame can carry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr size_t kCommandInputLimit = 33554432;  // 32 MiB, one frame

// Reads `fd` to its end into `out`. Gives nullopt, or the message: the
// system error's text, or the limit's message when the input holds more
// than kCommandInputLimit bytes (then `out` is cleared).
std::optional<std::string> read_command_input(int fd, std::string& out);

// The words from `from` on, joined with single blanks.
std::string join_words(const std::vector<std::string>& words, size_t from);

// Walks `words` from `from`. A word "--" turns options off and is dropped;
// after it every word goes to `positional`. Before it each word goes to
// `word_on`, which may consume the words after it by advancing `*at`; a
// message it gives stops the walk and is returned.
using CommandWordStep = std::function<std::optional<std::string>(const std::string& word, size_t* at)>;
std::optional<std::string> walk_command_words(const std::vector<std::string>& words, size_t from,
                                              const CommandWordStep& word_on,
                                              const std::function<void(const std::string&)>& positional);

}  // namespace qm
