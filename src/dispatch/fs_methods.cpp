// The fs/ methods: direct access to this host's files with the user's rights.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "wire/frame.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "wire/rpc.h"
#include "base/scoped_fd.h"
#include "dispatch/server_state.h"
#include "watcher/file_watcher.h"

namespace qm {

namespace {

// These are the general messages and two of the particular reasons; the reason travels beside the
// message as the data of the failure.
constexpr const char* kFileNotFound = "File not found";
constexpr const char* kExceedsMaximum = "file exceeds requested maximumBytes";
constexpr const char* kNotRegularFile = "preview target is not a regular file";
constexpr const char* kIoError = "IO error";
constexpr const char* kFailedToCopy = "Failed to copy";

// A preview below an allowed root never reads more than this.
constexpr uint64_t kAllowedRootLimit = 20ull * 1024 * 1024;
// The most bytes whose Base64 form, with the envelope around it, still fits
// one frame: a bigger file could be read but never answered.
constexpr uint64_t kFrameFitLimit = (static_cast<uint64_t>(kMaxFrameLength) - 4096) / 4 * 3;


RpcResult fail(int32_t code, const char* message, std::string data) {
  return RpcResult::failure(code, message, std::move(data));
}

// The error number is taken as an argument, so the caller's errno is read before anything in here
// can change it.
RpcResult fail_errno(int32_t code, const char* message, int err) {
  return RpcResult::failure(code, message, os_error_text(err));
}

// System calls end a path at its first NUL byte, so a path holding one would
// name another file; the request fails as an invalid argument instead.
bool holds_nul(std::initializer_list<const std::string*> paths) {
  for (const std::string* p : paths) {
    if (p->find('\0') != std::string::npos) return true;
  }
  return false;
}

Json seconds_or_null(const struct timespec& ts) {
  // Times before 1970 become null. Otherwise the nanoseconds form the fraction: 10 seconds and
  // 500000000 nanoseconds give 10.5.
  if (ts.tv_sec < 0) return nullptr;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<std::string> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves every link and fails when a component is missing. It leaves the reason in
  // errno, which read_below_root reports, so nothing may run between the failure and that use.
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Creates `path` and its missing ancestors; an existing folder is fine.
int make_dirs(const std::string& path, mode_t mode = 0777) {
  // An empty path counts as done, so a caller may pass on a parent that turned out empty.
  if (path.empty()) return 0;
  struct stat st;
  // stat follows links, so a link to a folder is accepted as that folder, while a plain file in
  // the way gives EEXIST.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  const std::string parent = parent_path(path);
  // The comparison with the path itself ends the recursion where a path is its own parent. The
  // ancestors get the default mode; only the last folder gets the one asked for.
  if (parent != path && parent != "." && parent != "/") {
    if (int err = make_dirs(parent)) return err;
  }
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  // Someone else may have created the folder between the stat above and the mkdir, which is as
  // good as having created it here.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// ---- permissions ----

struct PermissionsParam {
  // Three cases are told apart: no mode but valid means the parameter was absent or null, a mode
  // means it was usable, and not valid means the request must be refused.
  std::optional<mode_t> mode;
  bool valid = true;
};

PermissionsParam parse_permissions(const Json& params) {
  const Json* v = json_member(params, "permissions");
  if (!v || v->is_null()) return {};
  // Any other value is this method's own "Invalid POSIX permissions".
  std::optional<uint64_t> value;
  if (v->is_number_unsigned()) value = v->get<uint64_t>();
  // An unsigned number also counts as an integer here and gives the same value again. One too
  // large for int64_t does not pass the sign test, keeps its unsigned value and is refused by the
  // range test below.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) value = static_cast<uint64_t>(v->get<int64_t>());
  // The number is the plain value of the bits, not octal digits read as decimal: 493 is 0755,
  // while 755 would mean 01363. The range includes the setuid, setgid and sticky bits.
  if (value && *value <= 07777) return {static_cast<mode_t>(*value), true};
  return {std::nullopt, false};
}

RpcResult invalid_permissions() {
  return fail(rpc_code::kInvalidParams, "Invalid POSIX permissions",
              "permissions must be an integer between 0 and 4095");
}

// ---- fs/stat and fs/listDir ----

Json encode_fs_entry(const std::string& folder, const std::string& name) {
  const std::string path = join_path(folder, name);
  struct stat st;
  // An entry can vanish between being listed and being examined. It is then still reported by
  // name, with false flags, size 0 and a null time, so that one lost file does not fail the whole
  // listing.
  const bool have = ::lstat(path.c_str(), &st) == 0;
  Json j = Json::object();
  // File names are arbitrary bytes on disk but JSON text must be UTF-8, so name and path are
  // converted for the answer only; lstat used the original bytes.
  j["name"] = to_valid_utf8(name);
  j["path"] = to_valid_utf8(path);
  // lstat describes the link itself, so a link to a folder has isDir false and isSymlink true.
  j["isDir"] = have && S_ISDIR(st.st_mode);
  j["isSymlink"] = have && S_ISLNK(st.st_mode);
  j["isHidden"] = !name.empty() && name[0] == '.';
  j["size"] = have ? static_cast<uint64_t>(st.st_size) : 0;
  j["modTime"] = have ? seconds_or_null(st.st_mtim) : Json(nullptr);
  return j;
}

RpcResult handle_fs_stat(const RequestContext& ctx) {
  const std::string path = path_param(ctx.params(), "path");
  if (holds_nul({&path})) return fail_errno(rpc_code::kNotFound, kFileNotFound, EINVAL);
  struct stat st;
  // The link itself is examined, so one whose target is gone can still be described; its
  // canonicalPath is then null.
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  auto canonical = canonical_path(path);
  Json mod_time = seconds_or_null(st.st_mtim);
  Json j = Json::object();
  j["path"] = to_valid_utf8(path);
  j["canonicalPath"] = canonical ? Json(to_valid_utf8(*canonical)) : Json(nullptr);
  j["isDir"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<uint64_t>(st.st_size);
  // Unlike a directory entry, which keeps null, a time before 1970 is reported here as 0.0.
  j["modTime"] = mod_time.is_null() ? Json(0.0) : mod_time;
  j["createTime"] = nullptr;
  // The full mode goes out, file type bits included: a regular file with 0644 gives 0100644, which
  // is 33188. Such a value is above the 4095 that parse_permissions accepts.
  j["permissions"] = static_cast<uint32_t>(st.st_mode);
  return RpcResult::success(std::move(j));
}

RpcResult handle_fs_list_dir(const RequestContext& ctx) {
  std::string path = path_param(ctx.params(), "path");
  if (path.empty()) path = ".";
  if (holds_nul({&path})) return fail_errno(rpc_code::kNotFound, "Directory not found", EINVAL);
  // The deleter closes the folder on every way out of this method.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail_errno(rpc_code::kNotFound, "Directory not found", errno);
  Json entries = Json::array();
  while (struct dirent* ent = ::readdir(dir.get())) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(encode_fs_entry(path, name));
  }
  return RpcResult::success(Json{{"entries", std::move(entries)}});
}

// ---- fs/readFile ----

// Reads at most limit + 1 bytes, so that a file longer than the limit is
// told apart from one exactly as long.
RpcResult read_capped(int fd, uint64_t limit) {
  // The checks run on the open descriptor, so they describe the very file that will be read, even
  // if the path has since been given to another one.
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  if (!S_ISREG(st.st_mode)) return fail(rpc_code::kNotFound, kFileNotFound, kNotRegularFile);
  // The size already known saves reading a file that is too long, but it is only a first test: the
  // file may grow, so the count of bytes read decides at the end.
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(rpc_code::kNotFound, kFileNotFound, kExceedsMaximum);
  std::string bytes;
  // The spare byte leaves room for the read that finds the end. A 10-byte file gets 11 bytes: the
  // first read can give 10, and the next gives 0 without the buffer having to grow.
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1));
  size_t got = 0;
  for (;;) {
    // The buffer fills up only when the file holds more than its stated size. With a stated size
    // of 0 it starts at 1 byte and grows to 4098, or to limit + 1 if that is smaller. Below that
    // cap each growth adds room, so the read is not asked for zero bytes, which would look like
    // the end.
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, bytes.size() * 2 + 4096)));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return fail(rpc_code::kNotFound, kFileNotFound, kExceedsMaximum);
  bytes.resize(got);
  // The size is that of the raw bytes, not of their longer Base64 form.
  return RpcResult::success(Json{{"content", encode_base64(bytes)}, {"size", got}});
}

// Path components as the prefix test compares them: repeated separators and
// "." dropped, a leading "/" kept as its own component.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // "/srv//./app/" gives "/", "srv", "app". A ".." is kept on purpose, so that read_below_root
    // can see and refuse it.
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

bool strip_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix,
                  std::vector<std::string>* rest) {
  if (prefix.size() > path.size()) return false;
  // Whole components are compared, so "/srv/app2" is not below "/srv/app" as it would be in a
  // plain text comparison. The rest is written only on success, so a second attempt with another
  // prefix starts clean.
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  rest->assign(path.begin() + static_cast<long>(prefix.size()), path.end());
  return true;
}

RpcResult read_below_root(const std::string& path, const std::string& root, std::optional<uint64_t> maximum) {
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  const auto comps = split_components(path);
  std::vector<std::string> rest;
  // The path may be spelled with the root as given or as resolved. If "/data" is a link to
  // "/mnt/data", then both "/data/a.txt" and "/mnt/data/a.txt" leave the rest "a.txt".
  if (!strip_prefix(comps, split_components(root), &rest) &&
      !strip_prefix(comps, split_components(*canonical_root), &rest)) {
    return fail(rpc_code::kNotFound, kFileNotFound, "file is outside the allowed root");
  }
  for (const auto& c : rest) {
    // A "/" can be left over only when the prefix was empty: with the root "." an absolute path
    // would match with nothing removed, and is refused here.
    if (c == ".." || c == "/") return fail(rpc_code::kNotFound, kFileNotFound, "path traversal is not allowed");
  }
  if (rest.empty()) {
    return fail(rpc_code::kNotFound, kFileNotFound, "path must identify a file below the allowed root");
  }
  // The walk starts at the resolved root and opens one component at a time relative to the folder
  // before it. As each open refuses links, no link below the root can lead outside, even if it is
  // put there during the walk.
  ScopedFd current(::open(canonical_root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.ok()) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& c = rest[i];
    // openat would end the name at the NUL byte and open a different file.
    if (c.find('\0') != std::string::npos) {
      return fail(rpc_code::kNotFound, kFileNotFound, "path component contains a null byte");
    }
    const bool last = i + 1 == rest.size();
    if (last) {
      // A device or FIFO is refused before it is opened, so opening it can
      // neither block nor set anything off; a link still fails at the open.
      struct stat st;
      if (::fstatat(current.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
          !S_ISLNK(st.st_mode)) {
        return fail(rpc_code::kNotFound, kFileNotFound, kNotRegularFile);
      }
    }
    // Every component but the last must be a folder. O_NONBLOCK keeps the open from waiting if a
    // FIFO takes the file's place after the check above.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? 0 : O_DIRECTORY);
    ScopedFd next(::openat(current.get(), c.c_str(), flags));
    if (!next.ok()) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
    current = std::move(next);
  }
  // The caller's maximum can lower the limit but not raise it.
  const uint64_t limit = maximum ? std::min(*maximum, kAllowedRootLimit) : kAllowedRootLimit;
  return read_capped(current.get(), limit);
}

RpcResult handle_fs_read_file(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string path = path_param(params, "path");
  const std::optional<uint64_t> maximum = unsigned_param(params, "maximumBytes");
  // With an allowed root the request leaves here entirely; below this point links are followed and
  // the larger frame limit applies.
  if (auto root = optional_string_param(params, "allowedRoot")) {
    return read_below_root(path, expand_home_path(*root), maximum);
  }

  // Only regular files are read: a FIFO would hang the worker and a device
  // such as /dev/zero would never end.
  if (holds_nul({&path})) return fail_errno(rpc_code::kNotFound, kFileNotFound, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  if (!S_ISREG(st.st_mode)) return fail(rpc_code::kNotFound, kFileNotFound, kNotRegularFile);
  // The type was tested before opening so that a device is not opened at all. The path may change
  // in between, so this open does not block either, and read_capped tests the type again on the
  // descriptor.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return fail_errno(rpc_code::kNotFound, kFileNotFound, errno);
  const uint64_t limit = maximum ? std::min(*maximum, kFrameFitLimit) : kFrameFitLimit;
  return read_capped(fd.get(), limit);
}

// ---- fs/writeFile and fs/mkdir ----

RpcResult handle_fs_write_file(const RequestContext& ctx) {
  const Json& params = ctx.params();
  // Permissions and content are checked before anything is created, so a malformed request leaves
  // no new folders behind.
  auto permissions = parse_permissions(params);
  if (!permissions.valid) return invalid_permissions();
  auto bytes = decode_base64(string_param(params, "content"));
  if (!bytes) return fail(rpc_code::kInvalidParams, "Invalid base64 content", kInvalidBase64Message);
  const std::string path = path_param(params, "path");
  if (holds_nul({&path})) return fail_errno(rpc_code::kOperationFailed, kIoError, EINVAL);
  if (bool_param(params, "createDirs")) {
    const std::string parent = parent_path(path);
    if (int err = make_dirs(parent)) return fail_errno(rpc_code::kOperationFailed, kIoError, err);
  }
  std::optional<mode_t> mode = permissions.mode;
  if (!mode) {
    // The replacement is a new file: without this, a private file rewritten
    // here would come back with the default, readable mode.
    struct stat st;
    // Only the ordinary permission bits are carried over; setuid, setgid and sticky are not. A
    // permissions parameter in the request takes precedence over the old mode.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  }
  if (int err = write_file_atomically(path, *bytes, mode)) {
    return fail_errno(rpc_code::kOperationFailed, kIoError, err);
  }
  return RpcResult::success(Json{{"bytesWritten", bytes->size()}});
}

RpcResult handle_fs_mkdir(const RequestContext& ctx) {
  const Json& params = ctx.params();
  auto permissions = parse_permissions(params);
  if (!permissions.valid) return invalid_permissions();
  const std::string path = path_param(params, "path");
  const bool recursive = bool_param(params, "recursive");
  auto failed = [](int err) { return fail_errno(rpc_code::kOperationFailed, "Failed to create directory", err); };
  if (holds_nul({&path})) return failed(EINVAL);
  // Without permissions the process's creation mask decides the final mode, and no chmod follows.
  if (!permissions.mode) {
    if (recursive) {
      // An existing folder is a success in the recursive form; in the plain form below, mkdir
      // reports it as an error.
      if (int err = make_dirs(path)) return failed(err);
    } else if (::mkdir(path.c_str(), 0777) != 0) {
      return failed(errno);
    }
    return RpcResult::success(Json::object());
  }
  const mode_t mode = *permissions.mode;
  if (recursive) {
    // The ancestors are made with the default mode, so a restrictive mode such as 0500 on the
    // final folder cannot keep them from being filled.
    const std::string parent = parent_path(path);
    if (parent != "." && parent != "/") {
      if (int err = make_dirs(parent)) return failed(err);
    }
    struct stat st;
    // A folder that already exists is accepted, and the chmod below then gives it the requested
    // mode as well.
    if (::mkdir(path.c_str(), mode) != 0 &&
        !(errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      return failed(errno);
    }
  } else if (::mkdir(path.c_str(), mode) != 0) {
    return failed(errno);
  }
  // The creation mask may have taken bits away; the caller asked for these.
  if (::chmod(path.c_str(), mode) != 0) return failed(errno);
  return RpcResult::success(Json::object());
}

// ---- fs/symlink, fs/remove, fs/rename ----

RpcResult handle_fs_symlink(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string path = path_param(params, "path");
  const std::string target = path_param(params, "target");
  if (path.empty() || target.empty()) {
    return fail(rpc_code::kInvalidParams, "Invalid symbolic link", "path and target must be non-empty");
  }
  if (holds_nul({&path, &target})) return fail_errno(rpc_code::kOperationFailed, kIoError, EINVAL);
  // symlink fails if anything already exists at the path, so this form replaces nothing.
  if (!bool_param(params, "replaceExisting")) {
    if (::symlink(target.c_str(), path.c_str()) != 0) return fail_errno(rpc_code::kOperationFailed, kIoError, errno);
    return RpcResult::success(Json::object());
  }
  std::string name = file_name(path);
  if (name.empty() || name == "/" || name == "." || name == "..") name = "link";
  // The temporary link lies in the same folder, because rename works only within one file system.
  // The random part keeps simultaneous requests from meeting at one name.
  const std::string tmp = join_path(parent_path(path), "." + name + ".quillmoret-link-" + new_uuid_v4());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail_errno(rpc_code::kOperationFailed, kIoError, errno);
  // rename swaps the new link in with one step, so the path is at no moment missing. It fails when
  // the path is a real folder, and the temporary link is then removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail_errno(rpc_code::kOperationFailed, kIoError, err);
  }
  return RpcResult::success(Json::object());
}

RpcResult handle_fs_remove(const RequestContext& ctx) {
  const std::string path = path_param(ctx.params(), "path");
  auto failed = [](int err) { return fail_errno(rpc_code::kOperationFailed, "Failed to remove", err); };
  if (holds_nul({&path})) return failed(EINVAL);
  struct stat st;
  // lstat sends a link to a folder to the unlink branch, so the link goes and the folder stays.
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) {
    if (bool_param(ctx.params(), "recursive")) {
      // Links inside are removed as links; their targets are left alone.
      std::error_code ec;
      // The form with an error code reports failure without throwing. What was deleted before the
      // failure stays deleted.
      std::filesystem::remove_all(path, ec);
      if (ec) return failed(ec.value());
    } else if (::rmdir(path.c_str()) != 0) {
      // rmdir takes only an empty folder, so contents are not lost unless recursive was asked for.
      return failed(errno);
    }
  } else if (::unlink(path.c_str()) != 0) {
    return failed(errno);
  }
  return RpcResult::success(Json::object());
}

RpcResult handle_fs_rename(const RequestContext& ctx) {
  const std::string from = path_param(ctx.params(), "from");
  const std::string to = path_param(ctx.params(), "to");
  if (holds_nul({&from, &to})) return fail_errno(rpc_code::kOperationFailed, "Failed to rename", EINVAL);
  // An existing file at the destination is replaced without asking. A move to another file system
  // fails, as there is no copy to fall back on.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail_errno(rpc_code::kOperationFailed, "Failed to rename", errno);
  }
  return RpcResult::success(Json::object());
}

// ---- fs/copy ----

// Copies one file's contents and permission bits, following links at the
// source. Gives an error text, or nothing with `bytes` added to.
std::optional<std::string> copy_file(const std::string& from, const std::string& to, uint64_t& bytes) {
  struct stat src_st;
  if (::stat(from.c_str(), &src_st) != 0) return os_error_text(errno);
  if (!S_ISREG(src_st.st_mode)) return "the source is not a regular file: " + from;
  ScopedFd src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!src.ok()) return os_error_text(errno);
  // Looked up again on the descriptor, because the path may name another file since the first
  // stat. The mode and the identity used below come from the file actually opened.
  if (::fstat(src.get(), &src_st) != 0) return os_error_text(errno);
  if (!S_ISREG(src_st.st_mode)) return "the source is not a regular file: " + from;
  const std::string parent = parent_path(to);
  if (parent != "." && parent != "/") {
    if (int err = make_dirs(parent)) return os_error_text(err);
  }
  const mode_t perm = src_st.st_mode & 07777;
  // O_TRUNC is left out on purpose: the destination keeps its contents until the checks below have
  // passed. O_NONBLOCK keeps a FIFO at the destination from stalling the open.
  ScopedFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, perm));
  if (!dst.ok()) return os_error_text(errno);
  struct stat dst_st;
  if (::fstat(dst.get(), &dst_st) != 0) return os_error_text(errno);
  // Truncating the destination first would wipe a source that is the same file.
  if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
    return "the source and the destination are the same file: " + to;
  }
  if (!S_ISREG(dst_st.st_mode)) return "the destination is not a regular file: " + to;
  if (::ftruncate(dst.get(), 0) != 0) return os_error_text(errno);
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) break;
    IoError io;
    if (!write_all(dst.get(), std::string_view(buf.data(), static_cast<size_t>(n)), &io)) {
      // Not every write failure carries a system error number; with 0 the text given by write_all
      // is used.
      return io.errnum ? os_error_text(io.errnum) : io.text;
    }
    bytes += static_cast<uint64_t>(n);
  }
  // The mode given to open counts only for a new file and is reduced by the creation mask, so the
  // bits are set again once the contents are written.
  if (::fchmod(dst.get(), perm) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> copy_recursive(const std::string& from, const std::string& to, uint64_t& bytes) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return os_error_text(errno);
  // A link is not a folder to lstat, so it goes to copy_file, which follows it: a link to a file
  // becomes a copy of that file, and a link to a folder ends the copy with an error.
  if (!S_ISDIR(st.st_mode)) return copy_file(from, to, bytes);
  // New folders get the default mode, not that of the source folder, so their contents can be
  // written.
  if (int err = make_dirs(to)) return os_error_text(err);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
  if (!dir) return os_error_text(errno);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return os_error_text(errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // The first error ends the whole copy; what was already copied stays in place.
    if (auto err = copy_recursive(join_path(from, name), join_path(to, name), bytes)) return err;
  }
  return std::nullopt;
}

// A folder copied into itself would keep finding its own new entries and
// fill the disk.
bool destination_inside_source(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  auto src = std::filesystem::canonical(from, ec);
  if (ec) return false;
  // The destination need not exist yet: its existing part is resolved through links and the
  // remainder is appended, so a way into the source through a link is noticed too.
  auto dst = std::filesystem::weakly_canonical(std::filesystem::absolute(to, ec), ec);
  if (ec) return false;
  auto s = src.begin();
  auto d = dst.begin();
  // With the source "/a/b", the destinations "/a/b" and "/a/b/c" count as inside and "/a/bc" does
  // not, since whole components are compared.
  for (; s != src.end(); ++s, ++d) {
    if (d == dst.end() || *s != *d) return false;
  }
  return true;
}

RpcResult handle_fs_copy(const RequestContext& ctx) {
  const std::string from = path_param(ctx.params(), "from");
  const std::string to = path_param(ctx.params(), "to");
  if (holds_nul({&from, &to})) return fail_errno(rpc_code::kOperationFailed, kFailedToCopy, EINVAL);
  // This must come before copy_recursive, which creates the destination folder before it lists the
  // source.
  if (destination_inside_source(from, to)) {
    return fail(rpc_code::kOperationFailed, kFailedToCopy, "the destination lies inside the source: " + to);
  }
  uint64_t bytes = 0;
  if (auto err = copy_recursive(from, to, bytes)) return fail(rpc_code::kOperationFailed, kFailedToCopy, *err);
  return RpcResult::success(Json{{"bytesCopied", bytes}});
}

// ---- fs/watch and fs/unwatch ----

// These two read their params leniently, as they always have: a missing or
// mistyped `path` is a path that does not exist, a mistyped `recursive` is
// false.
RpcResult handle_fs_watch(const RequestContext& ctx) {
  watcher::WatchSpec spec;
  spec.path = json_string_or(ctx.params(), "path");
  spec.recursive = json_bool_or(ctx.params(), "recursive");
  // The client's id is handed over with the request, and the returned watchId is what fs/unwatch
  // later expects.
  auto added = ctx.state.file_watcher->watch_path(spec, ctx.client_id());
  if (!added.ok()) return fail(rpc_code::kOperationFailed, "Failed to watch", added.error().message);
  return RpcResult::success(Json{{"watchId", added->watch_id}, {"path", to_valid_utf8(added->path)}});
}

RpcResult handle_fs_unwatch(const RequestContext& ctx) {
  // Nothing is reported back from this call, so the request is answered with success whatever id
  // was sent.
  ctx.state.file_watcher->unwatch_path(json_string_or(ctx.params(), "watchId"));
  return RpcResult::success(Json::object());
}

// The methods that only read run on a worker; those that change files or watches run inline.
constexpr MethodRow kFsMethods[] = {
    {"fs/stat", kExactMatch, kRunsOnWorker, handle_fs_stat},
    {"fs/listDir", kExactMatch, kRunsOnWorker, handle_fs_list_dir},
    {"fs/readFile", kExactMatch, kRunsOnWorker, handle_fs_read_file},
    {"fs/writeFile", kExactMatch, kRunsInline, handle_fs_write_file},
    {"fs/mkdir", kExactMatch, kRunsInline, handle_fs_mkdir},
    {"fs/symlink", kExactMatch, kRunsInline, handle_fs_symlink},
    {"fs/remove", kExactMatch, kRunsInline, handle_fs_remove},
    {"fs/rename", kExactMatch, kRunsInline, handle_fs_rename},
    {"fs/copy", kExactMatch, kRunsInline, handle_fs_copy},
    {"fs/watch", kExactMatch, kRunsInline, handle_fs_watch},
    {"fs/unwatch", kExactMatch, kRunsInline, handle_fs_unwatch},
};

}  // namespace

std::span<const MethodRow> fs_methods() { return kFsMethods; }

}  // namespace qm
