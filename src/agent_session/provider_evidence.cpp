/*
 * Reads provider history files as one JSON object per line, and finds the ".jsonl" files that a
 * process group holds open. A read passes through open_evidence, which fixes the size and a stamp,
 * then read_opened_evidence, which picks a window of at most kEvidenceReadLimit bytes, then
 * parse_evidence_records, which keeps only lines ended by a newline. find_open_rollouts stands
 * apart and walks /proc in two passes, first processes and then their descriptors. Failures give
 * no value and put their text in `error`.
 */
#include "agent_session/provider_evidence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <set>
#include <unordered_set>

#include "agent_session/chat_run.h"
#include "agent_session/session_binding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "base/text.h"

namespace qm::agent_session {

namespace {

template <typename T>
std::optional<T> fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

// Reads from `offset` until the end of the file or `limit` bytes.
bool read_from(int fd, uint64_t offset, uint64_t limit, std::string& out, std::string* error) {
  out.clear();
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    if (error) *error = os_error_text(errno);
    return false;
  }
  char buffer[65536];
  // The limit bounds the result even if the file has grown since its size was taken. Reaching the
  // end of the file early is not an error.
  while (out.size() < limit) {
    const size_t want = std::min<uint64_t>(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = os_error_text(errno);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool is_decimal(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Reads a small /proc file whole; errno of the failure, or 0.
int read_small_file(const std::string& path, std::string& out) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  out.clear();
  char buffer[1024];
  // Files in /proc generally report a size of 0, so the text is read until read() returns 0 and
  // not by a size known beforehand.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool parse_int(std::string_view text, long long& out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Tested before multiplying: at or below this bound, value * 10 + 9 still fits, so the next
    // line cannot overflow.
    if (value > (LLONG_MAX - 9) / 10) return false;
    value = value * 10 + (text[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// A process can exit between being listed and being inspected. Its /proc entry is then missing, or
// reading an entry already opened reports ESRCH.
bool vanished(int err) { return err == ENOENT || err == ESRCH; }

// Tells what the strict parser would make of one record without building
// it: the same lexer, a key given twice in one object refused, nesting
// capped at the same depth.
class StrictShapeCheck {
 public:
  // kMalformed covers broken syntax, a repeated key and nesting that is too deep alike.
  enum Shape { kObject, kOtherValue, kMalformed };

  Shape run(std::string_view line) {
    // The state is reset for each record so that one checker can serve a whole file; the key sets
    // are kept for reuse.
    depth_ = 0;
    root_is_object_ = false;
    bool ok = false;
    try {
      // Strict mode also refuses text after the value. A handler that returns false ends the
      // parse, which is how a repeated key or too much depth is reported.
      ok = Json::sax_parse(line.begin(), line.end(), this, nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) return kMalformed;
    return root_is_object_ ? kObject : kOtherValue;
  }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!open()) return false;
    // Only the outermost container has depth 1. An array or a plain value at the root leaves the
    // flag false.
    if (depth_ == 1) root_is_object_ = true;
    // An earlier object at the same depth may have left its keys here. In
    // {"a":{"x":1},"b":{"x":2}} both inner objects use the second set, and "x" must not count as
    // repeated.
    keys_[depth_ - 1].clear();
    return true;
  }
  // insert() reports false for a key that is already in the set, and that refuses the record.
  bool key(Json::string_t& k) { return keys_[depth_ - 1].insert(k).second; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool open() {
    if (depth_ >= kMaxJsonDepth) return false;
    ++depth_;
    // The vector only grows, so index depth_ - 1 is valid for whichever container is open. Arrays
    // take a slot too, which keeps depth and index in step.
    if (keys_.size() < depth_) keys_.resize(depth_);
    return true;
  }

  size_t depth_ = 0;
  bool root_is_object_ = false;
  std::vector<std::unordered_set<std::string>> keys_;  // per open container; used by objects
};

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
    // through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> nested_string(const Json& record, const char* outer, const char* inner) {
  const Json* object = json_member(record, outer);
  if (!object || !object->is_object()) return std::nullopt;
  const Json* value = json_member(*object, inner);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<EvidenceRecords> parse_evidence_records(std::string_view bytes, std::string* error, EvidenceStop stop) {
  EvidenceRecords records;
  // Turns false once `stop` accepts a record. That record is kept; later ones are checked but not
  // stored, so a bad line after the stop still fails the whole parse.
  bool building = true;
  StrictShapeCheck check;
  size_t start = 0;
  // Text after the last newline is never parsed, since the provider may still be writing it. The
  // input {"a":1}, a newline and then {"b" gives one record and no error.
  for (size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (is_blank_line(line)) continue;
    if (!building) {
      // The two failure texts match those of the building path below, so the caller gets the same
      // error whether or not parsing had stopped.
      switch (check.run(line)) {
        case StrictShapeCheck::kObject:
          continue;
        case StrictShapeCheck::kOtherValue:
          return fail<EvidenceRecords>(error, "provider evidence record is not a JSON object");
        case StrictShapeCheck::kMalformed:
          return fail<EvidenceRecords>(error, "provider evidence contains a malformed terminated record");
      }
    }
    auto value = parse_json_strict(line);
    if (!value) return fail<EvidenceRecords>(error, "provider evidence contains a malformed terminated record");
    if (!value->is_object()) return fail<EvidenceRecords>(error, "provider evidence record is not a JSON object");
    records.push_back(std::move(*value));
    if (stop && stop(records.back())) building = false;
  }
  return records;
}

std::optional<OpenedEvidence> open_evidence(const std::string& path, EvidenceWindow window, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail<OpenedEvidence>(error, os_error_text(errno));
  // Only the bounded window refuses a large file; the head and tail windows read a part of it
  // instead.
  if (window == EvidenceWindow::kBounded && static_cast<uint64_t>(st.st_size) > kEvidenceReadLimit) {
    return fail<OpenedEvidence>(error, "provider evidence exceeds the bounded read limit");
  }
  OpenedEvidence file;
  file.fd = ScopedFd(open_provider_history(path, error));
  if (!file.fd.ok()) return std::nullopt;
  file.size = static_cast<uint64_t>(st.st_size);
  struct stat opened{};
  // The stamp is set only when the opened file has the device, inode and size seen by the earlier
  // stat. Otherwise the file is still returned, but without a stamp.
  if (::fstat(file.fd.get(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      opened.st_size == st.st_size) {
    file.stamp = EvidenceStamp{static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino),
                               static_cast<uint64_t>(opened.st_size), opened.st_mtim.tv_sec, opened.st_mtim.tv_nsec,
                               opened.st_ctim.tv_sec, opened.st_ctim.tv_nsec};
  }
  return file;
}

std::optional<EvidenceRecords> read_opened_evidence(OpenedEvidence& file, EvidenceWindow window, std::string* error,
                                                    bool* read_failed, EvidenceStop stop) {
  // Marks a failure to read as distinct from bad content, which leaves the flag alone. The flag is
  // never cleared here, so the caller must set it to false beforehand.
  auto unreadable = [&](std::string text) {
    if (read_failed) *read_failed = true;
    return fail<EvidenceRecords>(error, std::move(text));
  };
  const uint64_t size = file.size;
  // A tail of a file 100 bytes over the limit starts at byte 100; at or below the limit it starts
  // at 0.
  const uint64_t start =
      window == EvidenceWindow::kTail && size >= kEvidenceReadLimit ? size - kEvidenceReadLimit : 0;
  bool at_line_start = true;
  if (window == EvidenceWindow::kTail && size > kEvidenceReadLimit) {
    char before = 0;
    // The byte before the window tells whether its first line is whole. After a newline that line
    // must be kept; otherwise it is the end of a cut record. The size is above the limit here, so
    // start is at least 1.
    const ssize_t n = ::pread(file.fd.get(), &before, 1, static_cast<off_t>(start - 1));
    if (n < 0) return unreadable(os_error_text(errno));
    at_line_start = n == 1 && before == '\n';
  }
  std::string bytes;
  std::string read_error;
  if (!read_from(file.fd.get(), start, kEvidenceReadLimit, bytes, &read_error)) return unreadable(read_error);
  // The descriptor is given up before parsing, so an OpenedEvidence serves a single read.
  file.fd.reset();
  std::string_view window_bytes(bytes);
  if (!at_line_start) {
    const size_t first = window_bytes.find('\n');
    // The whole window lies inside one record, so there is no complete line to give. That is an
    // empty result and not a failure.
    if (first == std::string_view::npos) return EvidenceRecords{};
    window_bytes.remove_prefix(first + 1);
  }
  return parse_evidence_records(window_bytes, error, stop);
}

namespace {

std::optional<EvidenceRecords> read_evidence(const std::string& path, EvidenceWindow window, std::string* error) {
  auto file = open_evidence(path, window, error);
  if (!file) return std::nullopt;
  return read_opened_evidence(*file, window, error, nullptr);
}

}  // namespace

std::optional<EvidenceRecords> read_evidence_records(const std::string& path, std::string* error) {
  return read_evidence(path, EvidenceWindow::kHead, error);
}

std::optional<EvidenceRecords> read_bounded_evidence(const std::string& path, std::string* error) {
  return read_evidence(path, EvidenceWindow::kBounded, error);
}

std::optional<EvidenceRecords> read_evidence_tail(const std::string& path, std::string* error) {
  return read_evidence(path, EvidenceWindow::kTail, error);
}

std::optional<std::string> require_evidence_string(const Json& record, std::initializer_list<const char*> keys,
                                                   std::string* error) {
  auto value = first_string_field(record, keys);
  // A string of nothing but white space counts as missing, yet a good value is returned untrimmed.
  // The message names the first key, so `keys` must not be empty.
  if (!value || trim_ascii(*value).empty()) {
    return fail<std::string>(error, std::string("provider evidence is missing ") + *keys.begin());
  }
  return value;
}

std::optional<std::vector<std::string>> find_open_rollouts(int32_t process_group_id, const std::string& root,
                                                           std::string* error) {
  using Paths = std::vector<std::string>;
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail<Paths>(error, "failed to inspect /proc: " + os_error_text(errno));
  std::vector<std::string> members;
  std::string stat_text;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before the call and saved before closedir can change it.
    errno = 0;
    dirent* entry = ::readdir(proc);
    if (!entry) {
      const int err = errno;
      ::closedir(proc);
      if (err != 0) return fail<Paths>(error, "failed while inspecting /proc: " + os_error_text(err));
      break;
    }
    if (!is_decimal(entry->d_name)) continue;
    const std::string pid = entry->d_name;
    const int err = read_small_file("/proc/" + pid + "/stat", stat_text);
    if (vanished(err)) continue;
    // Unlike a vanished process, one that cannot be read ends the search, because skipping it
    // could hide an open rollout.
    if (err != 0) {
      ::closedir(proc);
      return fail<Paths>(error, "failed to inspect process " + pid + ": " + os_error_text(err));
    }
    // The fields are counted from the last ')', since the name may contain one. After it come
    // state, parent and group, so "S 1 800" puts the group 800 in fields[2].
    const size_t close = stat_text.rfind(')');
    std::vector<std::string_view> fields;
    if (close != std::string::npos) {
      std::string_view rest = std::string_view(stat_text).substr(close + 1);
      size_t at = 0;
      while (fields.size() < 3) {
        while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
        if (at >= rest.size()) break;
        size_t end = at;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        fields.push_back(rest.substr(at, end - at));
        at = end;
      }
    }
    long long group = 0;
    if (close == std::string::npos || fields.size() < 3 || !parse_int(fields[2], group)) {
      ::closedir(proc);
      return fail<Paths>(error, "failed to parse process " + pid + " identity");
    }
    if (group == process_group_id) members.push_back(pid);
  }
  // A file held open by several processes or descriptors is listed once, and the paths come out
  // sorted.
  std::set<std::string> found;
  for (const auto& pid : members) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) {
      // The process ended after the first pass and holds nothing open any more. A refused
      // permission, in contrast, fails the search.
      if (vanished(errno)) continue;
      return fail<Paths>(error, "failed to inspect descriptors for process " + pid + ": " + os_error_text(errno));
    }
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(fds);
      if (!entry) {
        const int err = errno;
        ::closedir(fds);
        if (err != 0 && !vanished(err)) {
          return fail<Paths>(error,
                             "failed while inspecting descriptors for process " + pid + ": " + os_error_text(err));
        }
        break;
      }
      if (!is_decimal(entry->d_name)) continue;
      char target[PATH_MAX];
      const std::string link = fd_dir + "/" + entry->d_name;
      // readlink adds no terminating NUL, so the path is built from the returned length.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n < 0) {
        if (vanished(errno)) continue;
        const int err = errno;
        ::closedir(fds);
        return fail<Paths>(error, "failed to inspect a descriptor for process " + pid + ": " + os_error_text(err));
      }
      const std::string path(target, static_cast<size_t>(n));
      const size_t dot = path.rfind('.');
      const size_t slash = path.rfind('/');
      // The dot must belong to the last path component: "/a.jsonl/log" is skipped, as is
      // "x.jsonl.bak". Links such as "socket:[123]" have no dot and are skipped too.
      if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || path.substr(dot) != ".jsonl") {
        continue;
      }
      auto canonical = canonical_regular_file(path, "open rollout", error);
      // This comes before the root test, so a ".jsonl" descriptor that cannot be made canonical
      // fails the search wherever it points.
      if (!canonical) {
        ::closedir(fds);
        return std::nullopt;
      }
      // The canonical path is tested, so a file counts by where it really lies and not by the name
      // it was opened under.
      if (path_is_inside(*canonical, root)) found.insert(*canonical);
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace qm::agent_session
