/*
 * Places a run's skill files in a folder beside its log and builds the text that points the agent
 * to them. snapshot_skill_files checks all paths, writes the files into a hidden staging folder
 * and renames it into place, so the final name appears only once its content is complete. Files
 * given as base64 pass through a strict decoder with detailed error messages. Functions that
 * return an optional string report an error through it, and none means success; the decoder is the
 * exception, returning the bytes. skill_md_lines and skills_context_block work from the file list
 * alone and do not read the disk.
 */
#include "scheduled_tasks/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "scheduled_tasks/rpc.h"

namespace qm::scheduled_tasks {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Moving past the inserted text keeps a replacement that contains the search text, such as "&"
  // to "&amp;", from being matched again without end. `from` must not be empty.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}


// The components of a relative path as written, "." steps and empty ones
// left out.
std::vector<std::string> relative_components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Writes one file under the staging folder through descriptors, so no
// component can be a link that leads elsewhere.
std::optional<std::string> write_skill_file(int staging_fd, const SkillFile& file) {
  std::string bytes;
  // Base64 contents take precedence over plain contents when both are set.
  if (file.contents_base64) {
    std::string error;
    auto decoded = decode_skill_base64(*file.contents_base64, &error);
    if (!decoded) return error;
    bytes = std::move(*decoded);
  } else {
    bytes = file.contents;
  }
  std::vector<std::string> parts = relative_components(file.relative_path);
  if (parts.empty()) return std::string("path must not be empty");
  // The duplicate lets this handle be closed and replaced on the way down while the caller's
  // descriptor stays open for the next file.
  ScopedFd dir(::dup(staging_fd));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // An existing folder is normal, since files share parents. If the existing name is a link or a
    // plain file, the open below fails.
    if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return system_error_text(errno);
    ScopedFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return system_error_text(errno);
    dir = std::move(next);
  }
  ScopedFd out(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return system_error_text(errno);
  // A write may take only part of the data, so the loop continues from what was accepted. An empty
  // file skips it but has already been created.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_text(errno);
    done += static_cast<size_t>(n);
  }
  // The file stays private while it is written; fchmod then sets the final mode, which the umask
  // does not reduce.
  if (::fchmod(out.get(), file.executable ? 0755 : 0644) != 0) return system_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_skill_base64(std::string_view text, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<std::string> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  // `symbols` counts the characters before the first "=", and while it equals the text's size no
  // padding has been seen. For "QQ=A" the final A exposes the "=" at offset 2 as the misplaced
  // symbol.
  size_t symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (base64_value(c) < 0 || symbols != text.size()) {
      // A symbol after padding makes the first "=" the misplaced one.
      const size_t at = symbols != text.size() ? symbols : i;
      const unsigned char bad = static_cast<unsigned char>(text[at]);
      return fail("Invalid symbol " + std::to_string(bad) + ", offset " + std::to_string(at) + ".");
    }
  }
  const size_t pads = text.size() - symbols;
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(symbols));
  const size_t needed = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pads != needed) return fail("Invalid padding");
  if (symbols % 4 != 0) {
    const unsigned char last = static_cast<unsigned char>(text[symbols - 1]);
    // Two leftover symbols hold 12 bits for one byte, leaving 4 spare bits; three hold 18 for two
    // bytes, leaving 2. Spare bits must be zero: "QQ==" ends in 16 and passes, "QR==" ends in 17
    // and fails.
    const int mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (base64_value(last) & mask) {
      return fail("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(symbols - 1) + ".");
    }
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Old high bits shift out of `acc` harmlessly, as fewer than 8 unread bits remain after each
    // step. For "QQ", 16 and 16 make 1040, and dropping the 4 spare bits gives 65, "A".
    acc = (acc << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string skills_root_for_log(const std::string& log_path) {
  std::filesystem::path p(log_path);
  // The folder sits next to the log: runs/a.log gives runs/a.skills.
  p.replace_extension("skills");
  return p.string();
}

std::optional<std::string> snapshot_skill_files(const std::vector<SkillFile>& files, const std::string& skills_root) {
  if (files.empty()) return std::nullopt;
  // All paths are checked before anything is created, so a bad one leaves the disk untouched.
  for (const SkillFile& f : files) {
    if (auto error = check_relative_path(f.relative_path)) return error;
  }
  const std::string parent = parent_path(skills_root);
  if (parent.empty()) return std::string("Missing skill snapshot parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return ec.message();

  // Staging shares the final folder's parent, so the rename normally stays within one file system
  // and moves the tree in one step.
  const std::string staging = join_path(parent, ".skills-" + new_uuid_v4());
  // Cleanup errors are ignored so that the first failure is the one reported.
  auto failed = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    return "Could not prepare skills: " + why;
  };
  if (::mkdir(staging.c_str(), 0777) != 0) return failed(system_error_text(errno));
  {
    ScopedFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd.ok()) return failed(system_error_text(errno));
    for (const SkillFile& f : files) {
      if (auto error = write_skill_file(staging_fd.get(), f)) return failed(*error);
    }
  }
  struct stat st;
  // rename would silently replace an empty folder, so an existing name is refused first. lstat
  // also notices a link whose target is gone.
  if (::lstat(skills_root.c_str(), &st) == 0) return failed("Skill snapshot already exists for this execution");
  if (::rename(staging.c_str(), skills_root.c_str()) != 0) return failed(system_error_text(errno));
  return std::nullopt;
}

std::vector<std::string> skill_md_lines(const std::vector<SkillFile>& files, const std::string& skills_root) {
  std::vector<std::string> lines;
  for (const SkillFile& f : files) {
    if (file_name(f.relative_path) != "SKILL.md") continue;
    // Writing the path as a JSON string keeps a quote or line break in it from splitting the list
    // entry.
    lines.push_back("- " + dump_json(Json(to_valid_utf8(join_path(skills_root, f.relative_path)))));
  }
  return lines;
}

std::string skills_context_block(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string note =
      "Skills for this run: read these SKILL.md files directly before using them. Resolve references and scripts "
      "relative to each skill directory. Keep the skill folders unchanged and do not copy or install them into the "
      "project.\n";
  for (size_t i = 0; i < lines.size(); ++i) note += (i ? "\n" : "") + lines[i];
  // The ampersand goes first; otherwise the "&" of a fresh "&lt;" would be escaped again. The
  // enclosing tags are added afterwards, so they stay intact and a path containing "<" cannot
  // close the block.
  note = replace_all(replace_all(replace_all(std::move(note), "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
  return "<quillmoret_context>\n" + note + "\n</quillmoret_context>";
}

}  // namespace qm::scheduled_tasks
