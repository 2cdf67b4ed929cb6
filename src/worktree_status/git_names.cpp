/*
 * Turns git's porcelain worktree list into one JSON object per worktree, and checks names for
 * control characters. The reader fills an entry line by line and closes it at a blank line, at the
 * next worktree line or at the end of the input. Paths, branches and lock reasons pass through the
 * unquoting helper on the way.
 */
#include "worktree_status/git_names.h"

namespace qm::worktree_status {

namespace {

// Porcelain lines may carry C-style quoting for unusual text.
std::string unquote_porcelain(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // A backslash right before the closing quote has nothing to escape and is kept as it is.
    if (c != '\\' || i + 2 >= text.size()) {
      out.push_back(c);
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      default:
        if (e >= '0' && e <= '7' && i + 2 < text.size()) {
          int value = 0;
          size_t n = 0;
          // Reads up to three octal digits as one byte: \303 gives 3*64 + 0*8 + 3 = 195. A
          // non-ASCII character arrives as several such escapes, one for each byte.
          while (n < 3 && i < text.size() - 1 && text[i] >= '0' && text[i] <= '7') {
            value = value * 8 + (text[i] - '0');
            ++i;
            ++n;
          }
          // The outer loop advances i itself, so it has to rest on the last digit.
          --i;
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

}  // namespace

// The limit is in bytes. Bytes from 0x80 up pass, so UTF-8 names are accepted.
bool is_printable_name(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<Json> parse_worktree_list(std::string_view porcelain) {
  std::vector<Json> out;
  std::optional<Json> current;
  // Git lists the main worktree first, so the entry that finds the output empty is the main one.
  auto finish = [&] {
    if (!current) return;
    (*current)["isMain"] = out.empty();
    out.push_back(std::move(*current));
    current.reset();
  };
  size_t pos = 0;
  while (pos <= porcelain.size()) {
    size_t end = porcelain.find('\n', pos);
    if (end == std::string_view::npos) end = porcelain.size();
    std::string_view line = porcelain.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      finish();
      if (end >= porcelain.size()) break;
      continue;
    }
    size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (word == "worktree") {
      finish();
      current = Json{{"path", unquote_porcelain(rest)}, {"branch", nullptr}, {"commit", ""},
                     {"isLocked", false}, {"lockReason", nullptr}, {"isPrunable", false}};
      continue;
    }
    // Attribute lines before the first worktree line belong to no entry and are skipped.
    if (!current) continue;
    if (word == "HEAD") {
      (*current)["commit"] = std::string(rest);
    } else if (word == "branch") {
      std::string branch = unquote_porcelain(rest);
      // The prefix is 11 characters long, so refs/heads/topic becomes topic; other refs stay
      // whole.
      if (branch.rfind("refs/heads/", 0) == 0) branch.erase(0, 11);
      (*current)["branch"] = branch;
    } else if (word == "detached") {
      (*current)["branch"] = nullptr;
    } else if (word == "locked") {
      (*current)["isLocked"] = true;
      if (!rest.empty()) (*current)["lockReason"] = unquote_porcelain(rest);
    } else if (word == "prunable") {
      (*current)["isPrunable"] = true;
    }
    if (end >= porcelain.size()) break;
  }
  // Closes an entry whose input ended without a blank line; after a blank line it does nothing.
  finish();
  return out;
}

}  // namespace qm::worktree_status
