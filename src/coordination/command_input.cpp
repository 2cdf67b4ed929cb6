/*
 * Gathers and walks the input of a command: read_command_input collects a descriptor's bytes up to
 * a fixed limit, and the two word functions join words or hand them out to callbacks. They share
 * no state.
 */
#include "coordination/command_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

namespace qm {

std::optional<std::string> read_command_input(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() <= kCommandInputLimit) {
    // Asking for one byte beyond the limit tells a full input from an oversized one. At 33554432
    // bytes the loop asks for 1 more: end of input is success, while a byte leaves the loop and
    // gives the message.
    const size_t want = std::min(sizeof buf, kCommandInputLimit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return system_error_text(errno);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  out.clear();
  return "standard input holds more than 32 MiB, more than one request can carry; pass a smaller text";
}

// Words are not quoted, so blanks inside them cannot be told from the joining ones. A `from` past
// the end gives an empty string.
std::string join_words(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::optional<std::string> walk_command_words(const std::vector<std::string>& words, size_t from,
                                              const CommandWordStep& word_on,
                                              const std::function<void(const std::string&)>& positional) {
  bool options = true;
  for (size_t i = from; i < words.size(); ++i) {
    if (!options) {
      positional(words[i]);
    } else if (words[i] == "--") {
      options = false;
    } else if (auto stop = word_on(words[i], &i)) {
      return stop;
    }
  }
  return std::nullopt;
}

}  // namespace qm
