/*
 * Keeps the held items as pairs of files, a small record and its request, and mirrors them in a
 * list in memory. The first use checks the folder, reads the pairs, clears up what interrupted
 * writes left and sorts by queue time; after that the list is consulted and the folder is just
 * updated. Files are written under a temporary name and renamed, so a reader finds a complete file
 * or none. Code working on the list must hold `held_lock`, which `drop_outbox_item` takes for
 * itself.
 */
#include "artifact_outbox/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_set>

#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "wire/frame.h"

namespace qm::artifact_outbox {

namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kRequestSuffix = ".request.json";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr size_t kRecordReadLimit = 1048576;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Swaps the last extension: "/d/ab.json" gives "/d/ab.tmp" and "/d/ab.request.json" gives
// "/d/ab.request.tmp", so the two files of an item don't share a temporary name. A dot in a folder
// name doesn't count: "/a.b/c" gives "/a.b/c.tmp".
std::string temporary_path(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t dot = target.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return target + ".tmp";
  return target.substr(0, dot) + ".tmp";
}

// Reads a file without following a final link; 0 or the errno.
int read_no_follow(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // A folder, FIFO or device is reported as an error, which makes the loader leave it in place.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  char buf[65536];
  // A file of exactly `limit` bytes reaches the end of file and returns 0; one byte more ends the
  // loop and gives EFBIG.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
  return EFBIG;
}

// Moves an unreadable file aside as `<path>.corrupt-<seconds>` (then -2, …).
void move_aside(const std::string& path) {
  // The new name no longer ends in ".json", so later loads pass over the file.
  const std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int i = 1; i < 1000; ++i) {
    const std::string target = i == 1 ? base : base + "-" + std::to_string(i);
    struct stat st {};
    // lstat also sees a dangling link, so an existing name of whatever kind is skipped and not
    // overwritten by the rename.
    if (::lstat(target.c_str(), &st) == 0) continue;
    // ENOENT is expected: an unreadable record may have no request file beside it.
    if (::rename(path.c_str(), target.c_str()) != 0 && errno != ENOENT) {
      log_line("artifact outbox: cannot move " + path + " aside: " + system_error_text(errno));
    }
    return;
  }
}

template <typename T>
bool read_member(const Json& object, const char* key, T* out, bool required = true) {
  const Json* v = json_member(object, key);
  // An absent optional member leaves `*out` at its default; a present one of the wrong type fails
  // even when optional.
  if (!v) return !required;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
  } else {
    // Negative and fractional numbers fail here. The range check below stops a silent narrowing:
    // version 4294967297 would otherwise become 1 in 32 bits.
    if (!v->is_number_unsigned()) return false;
    const uint64_t n = v->get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(n);
  }
  return true;
}

}  // namespace

std::string outbox_record_path(const std::string& dir, const std::string& id) {
  return join_path(dir, id + std::string(kRecordSuffix));
}

std::string outbox_request_path(const std::string& dir, const std::string& id) {
  return join_path(dir, id + std::string(kRequestSuffix));
}

// The member names must match those `decode_outbox_record` asks for, or the items are moved aside
// as unreadable on the next load.
std::string encode_outbox_record(const OutboxRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["version"] = record.version;
  out["id"] = record.id;
  out["client_id"] = record.client_id;
  out["key"] = record.key;
  out["order"] = record.order;
  out["queued_at"] = record.queued_at;
  out["bytes"] = record.bytes;
  return dump_json(out);
}

std::optional<OutboxRecord> decode_outbox_record(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<OutboxRecord> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::string parse_error;
  auto parsed = parse_json_strict_naming_keys(text, &parse_error);
  if (!parsed) return fail(parse_error);
  if (!parsed->is_object()) return fail("a record is a JSON object");
  OutboxRecord record;
  if (!read_member(*parsed, "version", &record.version)) return fail("`version` is missing or not a number");
  // Checked before the other members, so a record in another format is reported by its version and
  // not by a member it lacks.
  if (record.version != 1) return fail("version " + std::to_string(record.version) + " is not readable");
  if (!read_member(*parsed, "id", &record.id)) return fail("`id` is missing or not a text");
  if (!read_member(*parsed, "client_id", &record.client_id)) return fail("`client_id` is missing or not a text");
  if (!read_member(*parsed, "key", &record.key)) return fail("`key` is missing or not a text");
  // A record without `order` is accepted with an empty one, and `holds_order_group` then uses its
  // key.
  if (!read_member(*parsed, "order", &record.order, false)) return fail("`order` is not a text");
  if (!read_member(*parsed, "queued_at", &record.queued_at)) return fail("`queued_at` is missing or not a number");
  if (!read_member(*parsed, "bytes", &record.bytes)) return fail("`bytes` is missing or not a number");
  return record;
}

// Gives nullopt on success, otherwise the message to show. The temporary file lies in the target's
// folder, so the rename stays on one filesystem and replaces the target in one step.
std::optional<std::string> write_outbox_file(const std::string& target, std::string_view bytes) {
  const std::string tmp = temporary_path(target);
  auto failed = [&](int err) -> std::optional<std::string> {
    ::unlink(tmp.c_str());
    return "cannot write " + target + ": " + system_error_text(err);
  };
  // A leftover of an earlier, interrupted write is ours to replace.
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name exists again, so nothing is written into a file or link
  // that someone else put there. Mode 0600 keeps the content to this user.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    // Returns without `failed`, which would unlink a file this call did not create.
    return "cannot write " + target + ": " + system_error_text(err);
  }
  IoError io;
  if (!write_all(fd, bytes, &io)) {
    ::close(fd);
    return failed(io.errnum ? io.errnum : EIO);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  // Some filesystems report a write error only on close, so the target isn't touched until this
  // succeeds.
  if (::close(fd) != 0) return failed(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
  return std::nullopt;
}

// nullopt means that the folder is usable or, with `*absent` set, that it doesn't exist yet;
// callers must look at both.
std::optional<std::string> outbox_dir_refusal(const std::string& dir, bool* absent) {
  *absent = false;
  if (dir.empty()) return "no private folder is available for it";
  struct stat st {};
  // lstat doesn't follow a link, so a link to a folder is refused below as not a real folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *absent = true;
      return std::nullopt;
    }
    return "cannot inspect " + dir + ": " + system_error_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) return dir + " is not a real folder";
  if (st.st_uid != ::geteuid()) return dir + " is not owned by this user";
  // Any permission for group or others refuses the folder: 0750 leaves 050 and is refused, 0700
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return dir + " is open to other users (mode " + mode + ")";
  }
  return std::nullopt;
}

std::vector<OutboxRecord> load_outbox_records(const std::string& dir) {
  std::vector<OutboxRecord> records;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return records;
  // The names are collected before the loop because it renames and deletes entries in the same
  // folder.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
  ::closedir(d);

  std::unordered_set<std::string> requests;
  std::unordered_set<std::string> untouchable;  // records that could not be read: left as they are
  std::vector<OutboxRecord> read;
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    // The order of these tests matters: a request name also ends in ".json" and would be taken for
    // a record if that suffix came first.
    if (ends_with(name, kTemporarySuffix)) {
      ::unlink(path.c_str());
    } else if (ends_with(name, kRequestSuffix)) {
      requests.insert(name.substr(0, name.size() - kRequestSuffix.size()));
    } else if (ends_with(name, kRecordSuffix)) {
      const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
      std::string text;
      const int err = read_no_follow(path, kRecordReadLimit, text);
      std::optional<OutboxRecord> record;
      // Bad or oversized content is moved aside, while a failed read, such as one without
      // permission, leaves the files alone because the content may be fine.
      if (err == 0 || err == EFBIG) {
        if (err == 0) record = decode_outbox_record(text);
        // Paths are later built from the id, so a record whose id differs from its file name would
        // lead to another item's files.
        if (!record || record->id != id) {
          log_line("artifact outbox: removing unreadable record " + path);
          move_aside(path);
          move_aside(outbox_request_path(dir, id));
          untouchable.insert(id);
          continue;
        }
        read.push_back(std::move(*record));
      } else if (err != ENOENT) {
        log_line("artifact outbox: cannot read " + path + ": " + system_error_text(err) + "; leaving it as it is");
        untouchable.insert(id);
      }
    }
  }
  for (OutboxRecord& record : read) {
    // Erasing pairs a record with its request; what remains in `requests` afterwards has no
    // readable record.
    if (requests.erase(record.id) > 0) {
      records.push_back(std::move(record));
    } else {
      ::unlink(outbox_record_path(dir, record.id).c_str());
    }
  }
  for (const std::string& id : requests) {
    if (!untouchable.count(id)) ::unlink(outbox_request_path(dir, id).c_str());
  }
  // A directory listing has no useful order, so delivery order is rebuilt from the queue times.
  std::stable_sort(records.begin(), records.end(),
                   [](const OutboxRecord& a, const OutboxRecord& b) { return a.queued_at < b.queued_at; });
  if (!records.empty()) {
    log_line("artifact outbox: " + std::to_string(records.size()) + " publish(es) waiting for their Mac");
  }
  return records;
}

// `id` must not refer to an element of `held`: the erase destroys that element before the paths
// below are built from `id`.
void remove_outbox_item(std::vector<OutboxRecord>& held, const std::string& dir, const std::string& id) {
  std::erase_if(held, [&](const OutboxRecord& r) { return r.id == id; });
  ::unlink(outbox_record_path(dir, id).c_str());
  ::unlink(outbox_request_path(dir, id).c_str());
}

// Call with `held_lock` held and use the reference only while it is. A refused or absent folder
// also fills the list, with nothing in it, so the folder is read at most once.
std::vector<OutboxRecord>& loaded_records(ArtifactOutbox& outbox) {
  if (!outbox.held) {
    bool absent = false;
    auto refusal = outbox_dir_refusal(outbox.outbox_dir, &absent);
    if (refusal) {
      if (!outbox.off_reason) log_line("artifact outbox: off: " + *refusal);
      outbox.off_reason = refusal;
      outbox.held.emplace();
    } else if (absent) {
      // An absent folder is no refusal: `off_reason` stays unset and the first held request
      // creates the folder.
      outbox.held.emplace();
    } else {
      outbox.held = load_outbox_records(outbox.outbox_dir);
    }
  }
  return *outbox.held;
}

// Takes `held_lock`, which isn't recursive, so code already holding it must call
// `remove_outbox_item` directly.
void drop_outbox_item(ArtifactOutbox& outbox, const std::string& id) {
  std::lock_guard<std::mutex> guard(outbox.held_lock);
  remove_outbox_item(loaded_records(outbox), outbox.outbox_dir, id);
}

// Gives copies of the ids, so the caller can remove items from `held` while walking the result.
std::vector<std::string> outbox_ids_with_key(const std::vector<OutboxRecord>& held, const std::string& key) {
  std::vector<std::string> ids;
  for (const auto& r : held) {
    if (r.key == key) ids.push_back(r.id);
  }
  return ids;
}

std::vector<OutboxRecord> outbox_records_with_other_key(const std::vector<OutboxRecord>& held,
                                                        const std::string& key) {
  std::vector<OutboxRecord> out;
  for (const auto& r : held) {
    if (r.key != key) out.push_back(r);
  }
  return out;
}

std::vector<std::string> outbox_ids_queued_before(const std::vector<OutboxRecord>& held, uint64_t second) {
  std::vector<std::string> ids;
  for (const auto& r : held) {
    // An item queued exactly at `second` is kept.
    if (r.queued_at < second) ids.push_back(r.id);
  }
  return ids;
}

}  // namespace qm::artifact_outbox
