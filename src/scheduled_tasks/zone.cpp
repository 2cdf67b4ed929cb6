/*
 * Turns zone names, POSIX TZ strings and the host's own setting into Abseil time zones. Abseil's
 * zone loading is routed to zone_source_for, which serves a named zone from the zoneinfo folder
 * and other data from a map in memory. A POSIX string is first wrapped in a small generated zone
 * file, stored in that map under a prefixed name, and then requested from Abseil by that name; the
 * host's localtime file takes the same way. Lookups that fail return nothing, and only the host's
 * zone falls back to UTC.
 */
#include "scheduled_tasks/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>

#include "base/paths.h"
#include "base/scoped_fd.h"

namespace qm::scheduled_tasks {
namespace {

namespace cctz = absl::time_internal::cctz;

constexpr size_t kMaxZoneFileBytes = 4 << 20;
constexpr std::string_view kMemoryZonePrefix = "qm-memory:";

class MemoryZoneSource : public cctz::ZoneInfoSource {
 public:
  explicit MemoryZoneSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    const size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(ptr, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int Skip(std::size_t offset) override {
    // Compared with what is left rather than added to pos_, where a huge offset could wrap. This
    // keeps pos_ within the bytes, which the subtraction in Read relies on.
    if (offset > bytes_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Zone data handed over by name before Abseil is asked for it (the host's
// zone file, POSIX strings). Names carry kMemoryZonePrefix, which no IANA
// name can have.
std::mutex& memory_zones_lock() {
  // A function-local static is ready on first use, even when another file's static initializer
  // loads a zone.
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& memory_zones() {
  static std::map<std::string, std::string> zones;
  return zones;
}

// A regular file's bytes, without blocking on anything else.
std::optional<std::string> read_zone_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type check then runs on the
  // opened descriptor, so it concerns the very file that is read.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxZoneFileBytes) {
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again while reading.
    if (out.size() > kMaxZoneFileBytes) return std::nullopt;
  }
  return out;
}

std::unique_ptr<cctz::ZoneInfoSource> zone_source_for(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& /*default_factory*/) {
  if (name.rfind(kMemoryZonePrefix, 0) == 0) {
    std::lock_guard<std::mutex> guard(memory_zones_lock());
    auto it = memory_zones().find(name);
    if (it == memory_zones().end()) return nullptr;
    return std::make_unique<MemoryZoneSource>(it->second);
  }
  // The name is checked before it joins a path, so neither ".." nor a leading "/" gets into the
  // lookup. A null result makes Abseil's load fail.
  if (!looks_like_iana_zone_name(name)) return nullptr;
  auto bytes = read_zone_file(join_path(zoneinfo_dir(), name));
  if (!bytes) return nullptr;
  return std::make_unique<MemoryZoneSource>(std::move(*bytes));
}

// The first bytes stored under a key stay, since emplace does not replace them, so a key must
// stand for one content.
std::optional<absl::TimeZone> load_memory_zone(const std::string& key, const std::string& bytes) {
  const std::string name = std::string(kMemoryZonePrefix) + key;
  {
    // The lock is released before Abseil is called, because the load can come back through
    // zone_source_for, which takes the same mutex.
    std::lock_guard<std::mutex> guard(memory_zones_lock());
    memory_zones().emplace(name, bytes);
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) return std::nullopt;
  return zone;
}

// TZif stores numbers with the highest byte first: 3600 goes out as 00 00 0e 10.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The standard-time part of a POSIX TZ string: its abbreviation and its
// offset east of UTC (the string counts west). Abseil reads the rest.
bool parse_posix_standard_part(std::string_view spec, std::string& abbr, int32_t& utc_offset) {
  // Reads only through the first offset: "EST5EDT" gives "EST" and -18000, "<+03>-3" gives "+03"
  // and 10800.
  size_t i = 0;
  if (i < spec.size() && spec[i] == '<') {
    const size_t end = spec.find('>', i);
    if (end == std::string_view::npos) return false;
    abbr = std::string(spec.substr(i + 1, end - i - 1));
    i = end + 1;
  } else {
    while (i < spec.size() && ((spec[i] >= 'A' && spec[i] <= 'Z') || (spec[i] >= 'a' && spec[i] <= 'z'))) ++i;
    abbr = std::string(spec.substr(0, i));
  }
  if (abbr.size() < 3) return false;
  int sign = 1;
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-')) sign = spec[i++] == '-' ? -1 : 1;
  int fields[3] = {0, 0, 0};
  for (int f = 0; f < 3; ++f) {
    size_t digits = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && digits < 3) {
      fields[f] = fields[f] * 10 + (spec[i++] - '0');
      ++digits;
    }
    // An offset is required: "UTC" is refused, and so is "UTC5:", whose minutes are missing.
    if (digits == 0) return false;
    if (i >= spec.size() || spec[i] != ':') break;
    ++i;
  }
  if (fields[0] > 24 || fields[1] > 59 || fields[2] > 59) return false;
  // For "IST-5:30" the sign is -1, so the result is 19800 seconds east.
  utc_offset = -sign * (fields[0] * 3600 + fields[1] * 60 + fields[2]);
  return true;
}

// A minimal TZif (version 2) zone: one transition, at the epoch, to the
// string's standard time, and the string as its footer.
std::string posix_zone_bytes(const std::string& spec, const std::string& abbr, int32_t utc_offset) {
  // The NUL belongs to the table and to its count: "EST" takes 4 bytes.
  const std::string chars = abbr + '\0';
  auto header = [&](std::string& out, uint32_t timecnt) {
    out += "TZif2";
    out.append(15, '\0');
    put_be32(out, 0);  // isutcnt
    put_be32(out, 0);  // isstdcnt
    put_be32(out, 0);  // leapcnt
    put_be32(out, timecnt);
    put_be32(out, 1);  // typecnt
    put_be32(out, static_cast<uint32_t>(chars.size()));
  };
  auto type = [&](std::string& out) {
    put_be32(out, static_cast<uint32_t>(utc_offset));
    out.push_back('\0');  // isdst
    out.push_back('\0');  // abbreviation index
    out += chars;
  };
  std::string out;
  // The first block is version 1 data, which a version 2 reader skips by its counts; it carries no
  // transition but still one type. The second block holds the transition with a 64-bit time.
  header(out, 0);
  type(out);
  header(out, 1);
  put_be64(out, 0);
  out.push_back('\0');
  type(out);
  // The footer governs times after the last transition, which is how a daylight-saving rule in the
  // string takes effect.
  out += "\n" + spec + "\n";
  return out;
}

}  // namespace

bool looks_like_iana_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The <= also visits the empty part after a trailing slash, so "Europe/" is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// TZDIR is used without checking that it exists. If none of the usual folders is there either, the
// first one is returned and lookups in it find no file.
std::string zoneinfo_dir() {
  if (auto dir = env_nonempty("TZDIR")) return *dir;
  for (const char* dir : {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/etc/zoneinfo"}) {
    struct stat st;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return "/usr/share/zoneinfo";
}

// Loads outside the lock, so two threads may load the same name at once; emplace keeps the first
// entry. Failures are not kept in this cache.
std::optional<absl::TimeZone> load_named_zone(const std::string& name) {
  if (!looks_like_iana_zone_name(name)) return std::nullopt;
  static std::mutex lock;
  static std::map<std::string, absl::TimeZone> cache;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) return std::nullopt;
  std::lock_guard<std::mutex> guard(lock);
  cache.emplace(name, zone);
  return zone;
}

std::optional<absl::TimeZone> load_posix_zone(const std::string& spec) {
  std::string abbr;
  int32_t offset = 0;
  // A newline would end the footer of the generated zone data early, so such a string is refused.
  if (spec.find('\n') != std::string::npos || !parse_posix_standard_part(spec, abbr, offset)) return std::nullopt;
  // The whole string is the key, so equal keys mean equal bytes, as load_memory_zone needs.
  return load_memory_zone("posix:" + spec, posix_zone_bytes(spec, abbr, offset));
}

absl::TimeZone resolve_host_zone(const std::optional<std::string>& tz, const std::string& localtime_path) {
  if (tz && !tz->empty()) {
    std::string name = *tz;
    if (name.front() == ':') name.erase(0, 1);
    // "EST5EDT" fits both forms, so a zone file of that name wins over the POSIX reading. A value
    // that fits neither, such as a lone ":", falls through to the localtime file.
    if (auto zone = load_named_zone(name)) return *zone;
    if (auto zone = load_posix_zone(name)) return *zone;
  }
  if (auto bytes = read_zone_file(localtime_path)) {
    if (auto zone = load_memory_zone("localtime:" + localtime_path, *bytes)) return *zone;
  }
  return absl::UTCTimeZone();
}

// Worked out once per process, so a later change to TZ or the localtime file has no effect until a
// restart.
absl::TimeZone host_time_zone() {
  static const absl::TimeZone zone = [] {
    const char* tz = std::getenv("TZ");
    return resolve_host_zone(tz ? std::optional<std::string>(tz) : std::nullopt, "/etc/localtime");
  }();
  return zone;
}

}  // namespace qm::scheduled_tasks

// Every zone Abseil loads comes through here.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {
// The linker matches this variable by its exact namespace and name, and defining it here replaces
// the library's default factory. As a plain function pointer it is set before dynamic initializers
// run.
ZoneInfoSourceFactory zone_info_source_factory = qm::scheduled_tasks::zone_source_for;
}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
