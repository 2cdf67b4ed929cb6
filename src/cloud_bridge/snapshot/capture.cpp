#include "cloud_bridge/snapshot/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/job_queue.h"
#include "base/json_keyed.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "cloud_bridge/snapshot/parallel.h"
#include "cloud_bridge/snapshot/source_listing.h"
#include "cloud_bridge/snapshot/written_json.h"

namespace qm::cloud_bridge {
namespace {

using Capture = TextResult<Snapshot>;

constexpr size_t kCopyChunk = 524288;
constexpr int64_t kManifestKeepSeconds = 3600;
// Fewer files than this per thread are looked at on one thread.
constexpr size_t kRangeItems = 4096;
// Threads that sync new blobs, and the copies that may wait for them.
constexpr size_t kSyncThreads = 16;
constexpr size_t kSyncWaiting = 64;
constexpr const char kChanged[] = "source_busy: source changed during capture";

std::atomic<CaptureTestHooks*> g_hooks{nullptr};

void hook(std::string_view point, const std::string& path) {
  CaptureTestHooks* hooks = g_hooks.load();
  if (hooks && hooks->at) hooks->at(point, path);
}

std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    return to_hex(digest, size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string sha256_hex(std::string_view text) {
  Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.hex();
}

TextError make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return os_error_text(errno ? errno : ENOTDIR);
  }
  return os_error_text(errno);
}

// The names in a folder, without "." and "..".
TextResult<std::vector<std::string>> folder_names(const std::string& path) {
  using Names = TextResult<std::vector<std::string>>;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Names::failure(os_error_text(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* item = ::readdir(dir.get());
    if (!item) break;
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Names::failure(os_error_text(errno));
  return names;
}

// The sum of store sizes, failing on overflow or above the 8 GiB limit.
TextError add_to_store_size(uint64_t& total, uint64_t size) {
  if (size > UINT64_MAX - total) return std::string("Snapshot storage limit reached");
  total += size;
  if (total > kSnapshotStoreLimit) {
    return std::string("Snapshot storage limit reached; reconnect the Mac to acknowledge pending copies");
  }
  return std::nullopt;
}

// Digests are random hexadecimal text: their first 16 characters hash them
// well enough, without reading all 64.
struct DigestHash {
  size_t operator()(const std::string& digest) const noexcept {
    return std::hash<std::string_view>()(std::string_view(digest).substr(0, 16));
  }
};

struct CleanStore {
  // Digests that kept manifests name: true once clean-up found their blob
  // to be a regular file.
  std::unordered_map<std::string, bool, DigestHash> live_digests;
  uint64_t store_size = 0;
};

TextResult<CleanStore> clean_store(const std::string& store, const std::set<std::string>& retained) {
  using Cleaned = TextResult<CleanStore>;
  CleanStore clean;
  const std::string blobs = store + "/blobs";
  // The blob folder is listed while the manifests are read.
  auto blob_names = std::async(std::launch::async, [&blobs] { return folder_names(blobs); });
  const std::string manifests = store + "/manifests";
  auto names = folder_names(manifests);
  if (!names.ok()) return Cleaned::failure(names.error());
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const std::string& name : names.value()) {
    const std::string path = manifests + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Cleaned::failure(os_error_text(errno));
    }
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (now - static_cast<int64_t>(st.st_mtim.tv_sec) > kManifestKeepSeconds && !retained.count(stem)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Cleaned::failure(os_error_text(errno));
      continue;
    }
    if (!is_sha256_hex(stem)) continue;
    auto kept = read_snapshot_manifest(store, stem);
    if (!kept.ok()) {
      // One damaged manifest must not stop every later capture; what it
      // named is no longer held for it.
      log_line("cloud bridge: skipping unreadable source manifest " + name + ": " + kept.error());
      continue;
    }
    for (Entry& entry : kept.value().files) clean.live_digests.emplace(std::move(entry.digest), false);
    if (auto full = add_to_store_size(clean.store_size, static_cast<uint64_t>(st.st_size))) {
      return Cleaned::failure(*full);
    }
  }

  names = blob_names.get();
  if (!names.ok()) return Cleaned::failure(names.error());
  // Queried and removed by name in the folder: one lookup each.
  ScopedFd folder(::open(blobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return Cleaned::failure(os_error_text(errno));
  // Each range of names sums its own sizes and stops at its first failure;
  // each name is one entry of live_digests, so no two ranges mark the same.
  struct RangeOutcome {
    uint64_t size = 0;
    TextError error;
  };
  const std::vector<std::string>& blob_list = names.value();
  std::vector<RangeOutcome> outcomes(range_count(blob_list.size(), kRangeItems));
  for_each_range(blob_list.size(), kRangeItems, [&](size_t range, size_t begin, size_t end) {
    RangeOutcome& outcome = outcomes[range];
    for (size_t i = begin; i < end && !outcome.error; ++i) {
      const std::string& name = blob_list[i];
      if (auto live = clean.live_digests.find(name); live != clean.live_digests.end()) {
        struct stat st;
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          outcome.error = add_to_store_size(outcome.size, static_cast<uint64_t>(st.st_size));
          live->second = S_ISREG(st.st_mode);
        }
        continue;
      }
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) outcome.error = os_error_text(errno);
    }
  });
  for (const RangeOutcome& outcome : outcomes) {
    if (outcome.error) return Cleaned::failure(*outcome.error);
  }
  for (const RangeOutcome& outcome : outcomes) {
    if (auto full = add_to_store_size(clean.store_size, outcome.size)) return Cleaned::failure(*full);
  }
  return clean;
}

// The digest cache: path to the stamp and entry of the last capture.
using DigestCache = std::unordered_map<std::string, std::pair<SourceStamp, Entry>>;

std::optional<SourceStamp> read_stamp(const Json& value) {
  if (!value.is_array() || value.size() != 7) return std::nullopt;
  for (const Json& part : value) {
    if (!part.is_number_integer()) return std::nullopt;
  }
  auto u = [&](size_t i) -> std::optional<uint64_t> {
    if (!value[i].is_number_unsigned()) return std::nullopt;
    return value[i].get<uint64_t>();
  };
  auto inode = u(0), size = u(1), mode = u(4);
  if (!inode || !size || !mode || *mode > UINT32_MAX) return std::nullopt;
  return SourceStamp{*inode,
                     *size,
                     value[2].get<int64_t>(),
                     value[3].get<int64_t>(),
                     static_cast<uint32_t>(*mode),
                     value[5].get<int64_t>(),
                     value[6].get<int64_t>()};
}

// A stamp as digest_cache_text writes it, from after its opening bracket
// through the closing one.
std::optional<SourceStamp> read_written_stamp(WrittenJsonCursor& in) {
  uint64_t unsigned_parts[3] = {};  // inode, size, mode
  int64_t signed_parts[4] = {};     // the two times
  for (int i = 0, u = 0, t = 0; i < 7; ++i) {
    if (i > 0 && !in.literal(",")) return std::nullopt;
    const bool is_unsigned = i == 0 || i == 1 || i == 4;
    if (is_unsigned) {
      auto value = in.unsigned_number();
      if (!value) return std::nullopt;
      unsigned_parts[u++] = *value;
    } else {
      auto value = in.signed_number();
      if (!value) return std::nullopt;
      signed_parts[t++] = *value;
    }
  }
  if (!in.literal("]") || unsigned_parts[2] > UINT32_MAX) return std::nullopt;
  return SourceStamp{unsigned_parts[0], unsigned_parts[1], signed_parts[0], signed_parts[1],
                     static_cast<uint32_t>(unsigned_parts[2]), signed_parts[2], signed_parts[3]};
}

// The cache as digest_cache_text writes it; nullopt for any other text,
// which the general parser then reads (and so decides what an odd cache
// means).
std::optional<DigestCache> read_written_digest_cache(std::string_view text) {
  WrittenJsonCursor in(text);
  DigestCache cache;
  if (!in.literal("{")) return std::nullopt;
  if (!in.literal("}")) {
    do {
      auto key = in.plain_string();
      if (!key || !in.literal(":[[")) return std::nullopt;
      auto stamp = read_written_stamp(in);
      Entry entry;
      if (!stamp || !in.literal(",") || !in.entry(entry) || !in.literal("]")) return std::nullopt;
      if (entry.path != *key || !is_lower_sha256_hex(entry.digest)) return std::nullopt;
      if (!cache.emplace(std::string(*key), std::make_pair(*stamp, std::move(entry))).second) return std::nullopt;
    } while (in.literal(","));
    if (!in.literal("}")) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return cache;
}

// `text` keeps the file's bytes (empty when unreadable).
DigestCache load_digest_cache(const std::string& path, std::string& text) {
  if (read_file(path, text) != 0) {
    text.clear();
    return {};
  }
  if (auto written = read_written_digest_cache(text)) return std::move(*written);
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  DigestCache cache;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_array() || value.size() != 2) return {};
    auto stamp = read_stamp(value[0]);
    auto entry = read_snapshot_entry(value[1]);
    // A digest names a file in blobs/: nothing else may come from here.
    if (!stamp || !entry.ok() || entry.value().path != key || !is_lower_sha256_hex(entry.value().digest)) return {};
    cache.emplace(key, std::make_pair(*stamp, std::move(entry.value())));
  }
  return cache;
}

// The cache's text: one stamp per captured file, in the order of `files`.
std::string digest_cache_text(const std::vector<Entry>& files, const std::vector<SourceStamp>& stamps) {
  std::string out;
  out.reserve(files.size() * 256 + 2);
  out += '{';
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    const SourceStamp& s = stamps[i];
    append_json_string(out, files[i].path);
    out += ":[[" + std::to_string(s.inode) + ',' + std::to_string(s.size) + ',' + std::to_string(s.mtime_sec) + ',' +
           std::to_string(s.mtime_nsec) + ',' + std::to_string(s.mode) + ',' + std::to_string(s.ctime_sec) + ',' +
           std::to_string(s.ctime_nsec) + "],";
    write_snapshot_entry(out, files[i]);
    out += ']';
  }
  out += '}';
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A blob being copied; removed unless it became the blob.
struct TemporaryBlob {
  std::string path;
  explicit TemporaryBlob(std::string p) : path(std::move(p)) {}
  TemporaryBlob(TemporaryBlob&& other) noexcept : path(std::exchange(other.path, std::string())) {}
  TemporaryBlob& operator=(TemporaryBlob&&) = delete;
  ~TemporaryBlob() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool is_all_zero(const char* data, size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == 0; });
}

// What the copies of one capture share: the store size and the blobs they
// are making, so two files of the same content count and sync one blob.
struct NewBlobs {
  std::mutex lock;
  uint64_t store_size = 0;
  std::unordered_set<std::string, DigestHash> claimed;
  std::atomic<bool> renamed{false};  // a blob was added to blobs/
};

// A copy that is to become a blob once it is on the disk.
struct UnsyncedBlob {
  TemporaryBlob temporary;
  ScopedFd fd;
  std::string blob;
};

// Syncs the copy and renames it to its blob: 0 or the errno.
int sync_into_place(UnsyncedBlob& copy, NewBlobs& blobs) {
  if (::fsync(copy.fd.get()) != 0) return errno;
  if (::rename(copy.temporary.path.c_str(), copy.blob.c_str()) != 0) return errno;
  copy.temporary.path.clear();
  copy.fd.reset();
  blobs.renamed.store(true);
  return 0;
}

// Copies root/`rel` into the store as a blob, hashing as it goes. The file
// must still be the one `stamp` describes, and hold exactly its size. A copy
// that is a new blob is left in `unsynced`, written out but not yet synced
// nor renamed. Safe to run for several files at once.
TextResult<Entry> copy_into_store(const std::string& root, const std::string& store, const std::string& rel,
                                  const SourceStamp& stamp, NewBlobs& blobs, std::optional<UnsyncedBlob>& unsynced) {
  using Copied = TextResult<Entry>;
  const std::string source = root + "/" + rel;
  char resolved[PATH_MAX];
  if (::realpath(source.c_str(), resolved) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return Copied::failure(kChanged);
    return Copied::failure(os_error_text(errno));
  }
  if (!std::string_view(resolved).starts_with(root + "/")) {
    return Copied::failure("Source path left the workspace during capture");
  }
  // Not blocking on open, so a file swapped for a FIFO is seen by its
  // status instead of holding the capture.
  ScopedFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return Copied::failure(kChanged);
    return Copied::failure(os_error_text(errno));
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Copied::failure(os_error_text(errno));
  if (!(stamp_of(st) == stamp)) return Copied::failure(kChanged);
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Copied::failure(os_error_text(errno));
  hook("opened", rel);
  if (CaptureTestHooks* hooks = g_hooks.load()) hooks->content_reads.fetch_add(1);

  TemporaryBlob temporary{store + "/blobs/." + new_uuid_v4()};
  ScopedFd out(::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    temporary.path.clear();
    return Copied::failure(os_error_text(errno));
  }
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  Sha256 hash;
  uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Copied::failure(os_error_text(errno));
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > stamp.size) return Copied::failure("source_busy: source grew during capture");
    hash.update(buffer.get(), static_cast<size_t>(n));
    // Runs of zeros stay holes, so a sparse source makes a sparse blob.
    if (is_all_zero(buffer.get(), static_cast<size_t>(n))) {
      if (::lseek(out.get(), n, SEEK_CUR) < 0) return Copied::failure(os_error_text(errno));
      continue;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Copied::failure(os_error_text(errno));
      }
      written += w;
    }
  }
  if (copied < stamp.size) return Copied::failure("source_busy: source shrank during capture");
  if (::ftruncate(out.get(), static_cast<off_t>(copied)) != 0) return Copied::failure(os_error_text(errno));
  Entry entry{rel, hash.hex(), copied, (stamp.mode & 0111) != 0};
  const std::string blob = store + "/blobs/" + entry.digest;
  {
    std::lock_guard<std::mutex> guard(blobs.lock);
    // Another copy of this capture makes the blob, or it is there already.
    if (blobs.claimed.count(entry.digest)) return entry;
    struct stat existing;
    if (::lstat(blob.c_str(), &existing) == 0) return entry;
    if (errno != ENOENT) return Copied::failure(os_error_text(errno));
    if (auto full = add_to_store_size(blobs.store_size, copied)) return Copied::failure(*full);
    blobs.claimed.insert(entry.digest);
  }
  // Only a copy that becomes the blob needs to reach the disk. Its writing
  // out starts now; the sync waits for it later.
  (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  unsynced.emplace(UnsyncedBlob{std::move(temporary), std::move(out), blob});
  return entry;
}

// The stamp of every listed path at copy time, in listing order; nullopt
// for a path that was not captured.
using StampTable = std::vector<std::pair<const std::string*, std::optional<SourceStamp>>>;

// Also marks in `regular` (one per stamp) the paths found a regular file.
TextError recheck_stamps(const std::string& root, const StampTable& stamps, std::vector<char>& regular) {
  // Each range stops at its first difference; the earliest one counts.
  std::vector<std::pair<size_t, std::string>> found(range_count(stamps.size(), kRangeItems),
                                                    {stamps.size(), std::string()});
  for_each_range(stamps.size(), kRangeItems, [&](size_t range, size_t begin, size_t end) {
    SourceWalker walker(root);
    for (size_t i = begin; i < end; ++i) {
      const auto& [rel, before] = stamps[i];
      auto now = walker.check(*rel);
      if (now.ok() && now.value()) regular[i] = 1;
      std::optional<std::string> changed;
      if (!now.ok()) {
        changed = now.error();
      } else if (before.has_value() != now.value().has_value() ||
                 (before && !(stamp_of(*now.value()) == *before))) {
        changed = kChanged;
      }
      if (changed) {
        found[range] = {i, std::move(*changed)};
        return;
      }
    }
  });
  for (auto& [index, text] : found) {
    if (index < stamps.size()) return std::move(text);
  }
  return std::nullopt;
}

// A listed path as the first look found it.
struct LookedAt {
  bool looked = false;                // false past the first failure of its range
  TextError error;                    // the look failed
  std::optional<SourceStamp> stamp;   // nullopt: not captured
  std::optional<Entry> cached;        // the cache's entry, still good
  bool early = false;                 // looked at while the tree was listed
  const Entry* cache_hit = nullptr;   // then: the cache's entry of that stamp
};

// A path the digest cache names, looked at while the tree is listed.
struct EarlyLook {
  LookedAt look;
  std::optional<std::string> ignored;  // what the look adds to `ignored`
};

// The cache's items in path order.
using CachedPaths = std::vector<const DigestCache::value_type*>;

std::vector<EarlyLook> look_at_paths(const std::string& root, const CachedPaths& paths) {
  std::vector<EarlyLook> looks(paths.size());
  for_each_range(paths.size(), kRangeItems, [&](size_t, size_t begin, size_t end) {
    SourceWalker walker(root);
    std::vector<std::string> ignored;
    for (size_t i = begin; i < end; ++i) {
      LookedAt& look = looks[i].look;
      look.looked = true;
      look.early = true;
      auto checked = walker.check(paths[i]->first, &ignored);
      if (!ignored.empty()) {
        looks[i].ignored = std::move(ignored.back());
        ignored.clear();
      }
      if (!checked.ok()) {
        look.error = checked.error();
        return;
      }
      if (!checked.value()) continue;
      look.stamp = stamp_of(*checked.value());
      if (paths[i]->second.first == *look.stamp) look.cache_hit = &paths[i]->second.second;
    }
  });
  return looks;
}

}  // namespace

void set_capture_test_hooks(CaptureTestHooks* hooks) { g_hooks.store(hooks); }

TextResult<Snapshot> capture_source_snapshot(const std::string& root_text, const std::string& store,
                                             const std::string& epoch, uint64_t revision,
                                             const std::set<std::string>& retained) {
  char resolved[PATH_MAX];
  if (::realpath(root_text.c_str(), resolved) == nullptr) return Capture::failure(os_error_text(errno));
  const std::string root(resolved);
  for (const char* folder : {"", "/blobs", "/manifests"}) {
    if (auto failed = make_folder(store + folder)) return Capture::failure(*failed);
  }

  // Git lists the tree while the store is cleaned and the cache read: the
  // three touch different files, and the listing is the longer wait. The
  // paths the cache names are looked at meanwhile too: a tree that is
  // captured again mostly holds them still.
  const std::string cache_path = store + "/capture-cache.json";
  std::string cache_text;
  DigestCache cache;
  CachedPaths cached_paths;
  std::vector<EarlyLook> early;
  std::promise<void> looked_early;
  std::future<void> looked_early_done = looked_early.get_future();
  // The listing takes the files the early looks found as files.
  const KnownFiles known{[&] { looked_early_done.wait(); },
                         [&](std::string_view piece) {
                           auto at = std::lower_bound(cached_paths.begin(), cached_paths.end(), piece,
                                                      [](auto* item, std::string_view p) { return item->first < p; });
                           if (at == cached_paths.end() || (*at)->first != piece) return false;
                           const LookedAt& look = early[static_cast<size_t>(at - cached_paths.begin())].look;
                           return look.looked && !look.error && look.stamp.has_value();
                         }};
  auto listing = std::async(std::launch::async, [&] { return list_git_source_files(root, &known); });
  auto cache_loaded = std::async(std::launch::async, [&] {
    cache = load_digest_cache(cache_path, cache_text);
    cached_paths.reserve(cache.size());
    for (const auto& item : cache) cached_paths.push_back(&item);
    std::sort(cached_paths.begin(), cached_paths.end(), [](auto* a, auto* b) { return a->first < b->first; });
    early = look_at_paths(root, cached_paths);
    looked_early.set_value();
  });
  auto clean = clean_store(store, retained);
  cache_loaded.get();
  if (!clean.ok()) return Capture::failure(clean.error());
  NewBlobs new_blobs;
  new_blobs.store_size = clean.value().store_size;
  const auto& live_digests = clean.value().live_digests;
  auto is_regular_blob = [&](const std::string& digest) {
    auto live = live_digests.find(digest);
    return (live != live_digests.end() && live->second) || is_regular_file(store + "/blobs/" + digest);
  };

  auto listed = listing.get();
  if (!listed.ok()) return Capture::failure(listed.error());
  const std::vector<std::string>& paths = listed.value();

  // Every listed path gets the early look at it, or its own look now, a few
  // ranges at once, each with its own walker; what each look means is
  // judged below in listing order.
  std::vector<LookedAt> looks(paths.size());
  std::vector<std::vector<std::string>> ignored(range_count(paths.size(), kRangeItems) + 1);
  for (size_t i = 0, j = 0; i < paths.size(); ++i) {
    while (j < cached_paths.size() && cached_paths[j]->first < paths[i]) ++j;
    if (j == cached_paths.size()) break;
    if (cached_paths[j]->first != paths[i] || !early[j].look.looked) continue;
    looks[i] = std::move(early[j].look);
    if (early[j].ignored) ignored.back().push_back(std::move(*early[j].ignored));
  }
  for_each_range(paths.size(), kRangeItems, [&](size_t range, size_t begin, size_t end) {
    SourceWalker walker(root);
    for (size_t i = begin; i < end; ++i) {
      LookedAt& look = looks[i];
      if (!look.looked) {
        look.looked = true;
        auto checked = walker.check(paths[i], &ignored[range]);
        if (!checked.ok()) {
          look.error = checked.error();
          return;
        }
        if (checked.value()) look.stamp = stamp_of(*checked.value());
      }
      if (look.error) return;
      if (!look.stamp) continue;
      const Entry* hit = look.cache_hit;
      if (!look.early) {
        auto cached = cache.find(paths[i]);
        if (cached != cache.end() && cached->second.first == *look.stamp) hit = &cached->second.second;
      }
      if (hit && is_regular_blob(hit->digest)) look.cached = *hit;
    }
  });

  Snapshot snapshot;
  snapshot.epoch = epoch;
  snapshot.revision = revision;
  snapshot.files.reserve(paths.size());
  for (auto& part : ignored) snapshot.ignored.insert(snapshot.ignored.end(), part.begin(), part.end());
  std::vector<SourceStamp> file_stamps;  // beside snapshot.files, for the next cache
  file_stamps.reserve(paths.size());
  StampTable stamps;
  stamps.reserve(paths.size());
  // The files to copy: their place in snapshot.files and in the listing.
  std::vector<std::pair<size_t, size_t>> copies;
  // The first path that fails the capture before its copy; the copies
  // before it still run, and the first of them to fail counts first.
  TextError stopped;
  uint64_t total_size = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    LookedAt& look = looks[i];
    if (look.error) {
      stopped = look.error;
      break;
    }
    if (!look.stamp) {
      stamps.emplace_back(&paths[i], std::nullopt);
      continue;
    }
    const SourceStamp& stamp = *look.stamp;
    if (stamp.size > UINT64_MAX - total_size) {
      stopped = "Source checkpoint is too large";
      break;
    }
    total_size += stamp.size;
    if (total_size > kSnapshotSizeLimit) {
      stopped = "Source checkpoint exceeds its 4 GiB limit";
      break;
    }
    stamps.emplace_back(&paths[i], stamp);
    hook("stamped", paths[i]);
    if (look.cached) {
      snapshot.files.push_back(std::move(*look.cached));
    } else {
      copies.emplace_back(snapshot.files.size(), i);
      snapshot.files.emplace_back();
    }
    file_stamps.push_back(stamp);
  }

  // New blobs are hashed and copied a few at a time, and handed to more
  // threads that sync them: the file system commits syncs that wait
  // together at once. Once one copy has failed, only the copies before it
  // still start.
  std::vector<std::optional<TextResult<Entry>>> copied(copies.size());
  std::vector<std::optional<UnsyncedBlob>> unsynced(copies.size());
  std::atomic<size_t> first_failed{copies.size()};
  auto fail = [&](size_t c, std::string text) {
    copied[c] = TextResult<Entry>::failure(std::move(text));
    for (size_t seen = first_failed.load(); c < seen && !first_failed.compare_exchange_weak(seen, c);) {
    }
  };
  auto sync = [&](size_t c) {
    if (c > first_failed.load()) return;
    if (const int err = sync_into_place(*unsynced[c], new_blobs)) fail(c, os_error_text(err));
  };
  // Each copy waiting for its sync holds its file open: at most
  // kSyncWaiting wait at once.
  JobQueue<size_t> line;
  std::counting_semaphore<kSyncWaiting> room(kSyncWaiting);
  {
    ThreadGroup syncers;
    size_t sync_threads = 0;
    for (size_t t = 0; t < std::min(kSyncThreads, copies.size()); ++t) {
      sync_threads += syncers.start([&] {
        while (auto c = line.take()) {
          sync(*c);
          unsynced[*c].reset();
          room.release();
        }
      });
    }
    for_each_index(copies.size(), capture_threads(), [&](size_t c) {
      if (c > first_failed.load()) return;
      const auto [file, path] = copies[c];
      auto result = copy_into_store(root, store, paths[path], *looks[path].stamp, new_blobs, unsynced[c]);
      if (!result.ok()) return fail(c, result.error());
      copied[c] = std::move(result);
      if (!unsynced[c]) return;
      if (sync_threads == 0) {
        sync(c);
        unsynced[c].reset();
        return;
      }
      room.acquire();
      (void)line.offer(c);
    });
    line.close();
  }
  for (size_t c = 0; c < copies.size(); ++c) {
    if (!copied[c]) break;  // after a failure
    if (!copied[c]->ok()) return Capture::failure(copied[c]->error());
    snapshot.files[copies[c].first] = std::move(copied[c]->value());
  }
  if (stopped) return Capture::failure(*stopped);
  // The new blobs' names reach the disk before a manifest names them.
  if (new_blobs.renamed.load()) {
    ScopedFd blob_folder(::open((store + "/blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!blob_folder.ok() || ::fsync(blob_folder.get()) != 0) return Capture::failure(os_error_text(errno));
  }
  hook("copied", "");

  // The second listing and the second look at every stamp both come after
  // the last copy; they run side by side and are judged in that order. The
  // manifest's text is made meanwhile.
  // The second listing takes the files this second look finds as files.
  std::vector<char> regular(stamps.size(), 0);
  std::promise<void> rechecked;
  std::future<void> rechecked_done = rechecked.get_future();
  const KnownFiles rechecked_files{[&] { rechecked_done.wait(); },
                                   [&](std::string_view piece) {
                                     auto at = std::lower_bound(paths.begin(), paths.end(), piece);
                                     const size_t i = static_cast<size_t>(at - paths.begin());
                                     return at != paths.end() && *at == piece && i < regular.size() && regular[i];
                                   }};
  auto relisting = std::async(std::launch::async, [&] { return list_git_source_files(root, &rechecked_files); });
  std::sort(snapshot.ignored.begin(), snapshot.ignored.end());
  snapshot.ignored.erase(std::unique(snapshot.ignored.begin(), snapshot.ignored.end()), snapshot.ignored.end());
  auto next_cache_text =
      std::async(std::launch::async, [&] { return digest_cache_text(snapshot.files, file_stamps); });
  auto manifest_text = std::async(std::launch::async, [&snapshot] {
    const std::string content = snapshot_content_text(snapshot.files, snapshot.ignored);
    if (content.size() > kManifestTextLimit) return std::optional<std::string>();
    snapshot.generation = sha256_hex(content);
    return std::optional<std::string>(write_snapshot_manifest(snapshot));
  });
  const TextError changed = recheck_stamps(root, stamps, regular);
  rechecked.set_value();
  auto relisted = relisting.get();
  auto manifest_bytes = manifest_text.get();
  const std::string next_cache = next_cache_text.get();
  if (!relisted.ok()) return Capture::failure(relisted.error());
  if (relisted.value() != paths) return Capture::failure("source_busy: source paths changed during capture");
  if (changed) return Capture::failure(*changed);
  if (!manifest_bytes) return Capture::failure("Source manifest exceeds 16 MiB");

  // The cache is synced to the disk while the manifest is: a cache newer
  // than the manifests names only files and blobs as they are, and a
  // later capture checks each blob before it trusts an entry.
  // A cache that comes out as the bytes it holds is left as it is.
  auto cache_written = std::async(std::launch::async, [&] {
    if (next_cache != cache_text) (void)write_file_atomically(cache_path, next_cache, 0600);
  });
  const std::string manifest = store + "/manifests/" + snapshot.generation + ".json";
  const int err = write_file_atomically(manifest, *manifest_bytes, 0600);
  cache_written.get();
  if (err != 0) return Capture::failure(os_error_text(err));
  return snapshot;
}

}  // namespace qm::cloud_bridge
