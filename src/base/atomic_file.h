// State files: replaced atomically, never wiped by a failed read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// A new temporary name beside `path`: `.<name>.quillmoret-tmp-<uuid>`, the
// kind remove_stale_atomic_temp_files clears.
std::string atomic_temp_path(const std::string& path);

// The pieces a large file is written in, the write-back of each started
// once it is written.
inline constexpr size_t kWriteBackPieceBytes = size_t{512} << 10;

// Writes `.<name>.quillmoret-tmp-<uuid>` beside `path` (exclusive, no
// following links, close-on-exec, `mode` from the first byte when given),
// syncs it and renames it over `path`. Returns 0 or the errno of the step
// that failed; nothing is left behind on failure.
int write_file_atomically(const std::string& path, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt);

// Removes what writes killed half-way left behind: files named
// `.<name>.quillmoret-tmp-<uuid>`, regular and owned by this user, last
// changed more than `min_age_seconds` ago, in `dir` and its folders down to
// `depth` levels below it. Only folders owned by this user that nobody else
// can write are looked into; links are never followed. Gives the number of
// files removed.
size_t remove_stale_atomic_temp_files(const std::string& dir, int depth, int64_t min_age_seconds);

// Reads a whole file. Returns 0 and fills `out`, or the errno.
int read_file(const std::string& path, std::string& out);
// Reads at most `limit` bytes of a file (so an endless one cannot hold the
// caller; read limit + 1 to tell an over-long file). With `regular_only`,
// anything but a regular file (links followed) fails with EINVAL.
int read_file_prefix(const std::string& path, size_t limit, std::string& out, bool regular_only = false);

// The outcome of reading a state file.
enum class StateFileRead {
  kLoaded,     // `out` holds the content
  kAbsent,     // no file: start empty
  kMovedAside, // content was unusable and was moved to <name>.corrupt-<seconds>
  kReadError,  // the file exists but could not be read: never write it over
};

// Moves an unparsable state file aside as `<path>.corrupt-<seconds>` (then
// `-2`, `-3`, ...) and logs it. Returns the new path or empty on failure.
std::string move_state_file_aside(const std::string& path);

}  // namespace qm
