/*
 * Reads and writes small settings files under fixed limits, and checks the text and JSON that go
 * into a session. A write first follows a symbolic link to the real file, then makes sure its
 * folder exists and is not open to other users, and only then replaces the content. Failures come
 * back as values whose message names the file or folder without its path.
 */
#include "agent_provider_settings/settings_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "wire/rpc.h"

namespace qm::agent_provider_settings {

namespace {

constexpr size_t kMaxSettingsBytes = 1048576;
constexpr size_t kMaxTokenBytes = 16384;

SettingsError operation_failed(std::string message) { return {rpc_code::kOperationFailed, std::move(message)}; }

// Decodes one UTF-8 sequence at `i` (valid input); returns the code point.
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
  uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Where a write lands: the target of a symbolic link, else the path.
std::string write_target(const std::string& path) {
  struct stat st {};
  // A link is resolved so that the write goes to the file it points to and the link itself stays
  // in place.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: follow its text, relative to the link's folder.
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length it returns is what bounds the text.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return path;
  return resolve_relative_path(parent_path(path), std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string file_display_name(std::string_view path) {
  std::string name = file_name(path);
  return name.empty() ? std::string(path) : name;
}

SettingsRead read_settings_file_if_present(const std::string& path) {
  SettingsRead out;
  std::string bytes;
  // One byte more than the limit is asked for, so an oversized file shows up without being read
  // whole. Exactly 1048576 bytes still pass.
  int err = read_file_prefix(path, kMaxSettingsBytes + 1, bytes);
  const std::string name = file_display_name(path);
  // A missing file is no error: the result has neither text nor error, and callers start from
  // empty content.
  if (err == ENOENT) return out;
  if (err != 0) {
    out.error = operation_failed("Could not read " + name + ": " + system_error_text(err));
  } else if (bytes.size() > kMaxSettingsBytes) {
    out.error = operation_failed(name + " is too large to edit");
  } else if (to_valid_utf8(bytes) != bytes) {
    out.error = operation_failed("Could not read " + name + ": stream did not contain valid UTF-8");
  } else {
    out.text = std::move(bytes);
  }
  return out;
}

std::optional<SettingsError> ensure_settings_dir(const std::string& folder) {
  // Names the folder of this call, so when a parent fails in the recursion the message is about
  // that parent.
  auto refuse = [&](const std::string& why) { return operation_failed("Could not create " + file_display_name(folder) + ": " + why); };
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The agent program shares these folders: their mode is theirs, but one
    // that others can write would let them swap our files.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return refuse("it is writable by other users");
    }
    return std::nullopt;
  }
  const std::string parent = parent_path(folder);
  // Missing parents are made first, from the top down: for /h/a/b with only /h present, /h/a is
  // made and then /h/a/b. The recursion ends at "/", at "." or at a folder that is its own parent.
  if (parent != folder && parent != "." && parent != "/") {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) {
      if (auto error = ensure_settings_dir(parent)) return error;
    }
  }
  // EEXIST is let through because another process may have just made the folder. The stat that
  // follows tells that case from a plain file of the same name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(system_error_text(errno));
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(system_error_text(ENOTDIR));
  return std::nullopt;
}

std::optional<SettingsError> write_settings_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string target = write_target(path);
  if (auto error = ensure_settings_dir(parent_path(target))) return error;
  if (int err = write_file_atomically(target, bytes, mode); err != 0) {
    return operation_failed("Could not write " + file_display_name(path) + ": " + system_error_text(err));
  }
  return std::nullopt;
}

std::optional<SettingsError> write_private_settings_file(const std::string& path, std::string_view bytes) {
  // Checks the folder of the path as given; write_settings_file then checks the folder of the
  // link's target, which can be a different one.
  if (auto error = ensure_settings_dir(parent_path(path))) return error;
  return write_settings_file(path, bytes, 0600);
}

bool is_token_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenBytes || contains_control_char(text)) return false;
  // Must come before the loop, since next_code_point expects valid UTF-8.
  if (to_valid_utf8(text) != text) return false;
  for (size_t i = 0; i < text.size();) {
    if (is_unicode_space(next_code_point(text, i))) return false;
  }
  return true;
}

// An absent object fits. The limit of 16384 bytes applies to the serialised text.
bool json_object_fits_limit(const std::optional<OrderedJson>& object) {
  return !object || dump_json(*object).size() <= kMaxTokenBytes;
}

}  // namespace qm::agent_provider_settings
