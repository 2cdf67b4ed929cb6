#include "worktree_status/git_names.h"

#include <cctype>

namespace qm::worktree_status {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Porcelain lines may carry C-style quoting for unusual text.
std::string unquote_porcelain(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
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
          while (n < 3 && i < text.size() - 1 && text[i] >= '0' && text[i] <= '7') {
            value = value * 8 + (text[i] - '0');
            ++i;
            ++n;
          }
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

std::string trim_text(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool is_git_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_printable_name(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<std::string> parse_ref_name(std::string_view name) {
  std::string trimmed = trim_text(name);
  if (trimmed.empty()) return {};
  if (trimmed.rfind("refs/", 0) == 0) return {trimmed};
  std::vector<std::string> out{"refs/heads/" + trimmed};
  if (trimmed.find('/') != std::string::npos)
    out.push_back("refs/remotes/" + trimmed);
  else
    out.push_back("refs/remotes/origin/" + trimmed);
  out.push_back(trimmed);
  return out;
}

std::vector<std::string> qualify_remote_ref(std::string_view name, bool prefer_remote) {
  std::string trimmed = trim_text(name);
  if (trimmed.empty()) return {};
  if (!prefer_remote || is_git_object_id(trimmed) || trimmed.rfind("refs/", 0) == 0) return {trimmed};
  return {"origin/" + trimmed, trimmed};
}

std::optional<std::string> detect_base_branch(const std::optional<std::string>& stored,
                                              const std::optional<std::string>& default_name,
                                              const std::optional<std::string>& fallback,
                                              const std::function<bool(const std::string&)>& exists) {
  auto passes = [&](const std::string& name) {
    for (const auto& ref : parse_ref_name(name))
      if (exists(ref)) return true;
    return false;
  };
  for (const auto* candidate : {&stored, &default_name}) {
    if (!*candidate) continue;
    std::string name = trim_text(**candidate);
    if (!name.empty() && passes(name)) return name;
  }
  for (const char* name : {"main", "master", "develop", "dev", "trunk", "development"})
    if (passes(name)) return std::string(name);
  if (fallback) {
    std::string name = trim_text(*fallback);
    if (!name.empty() && name != "HEAD") return name;
  }
  return std::nullopt;
}

std::vector<Json> parse_worktree_list(std::string_view porcelain) {
  std::vector<Json> out;
  std::optional<Json> current;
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
    if (!current) continue;
    if (word == "HEAD") {
      (*current)["commit"] = std::string(rest);
    } else if (word == "branch") {
      std::string branch = unquote_porcelain(rest);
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
  finish();
  return out;
}

}  // namespace qm::worktree_status
