// A stretch of a large frame copied to an unnamed file while the frame still
// arrives, so that a handler storing that stretch as a file finds it written
// when the request is read. Nothing is left on disk unless the handler puts
// the file into place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

class FrameStretchFile {
 public:
  // Copies `frame[from..until)` as arrived() reports it, from a thread of its
  // own, to an unnamed file of mode `mode` in `folder`. Null when the file
  // or the thread cannot be had; the caller then goes without.
  static std::unique_ptr<FrameStretchFile> start(const std::string& folder, const char* frame, size_t from,
                                                 size_t until, mode_t mode);
  FrameStretchFile(const FrameStretchFile&) = delete;
  FrameStretchFile& operator=(const FrameStretchFile&) = delete;
  ~FrameStretchFile();

  // The frame's first `got` bytes are in.
  void arrived(size_t got);
  // No more bytes come: waits until what arrived is copied. The frame's
  // buffer is not read after this and may go.
  void finish();

  // Stores `stretch`, a slice of `frame` (the text this file copies), at
  // `path` as write_file_atomically stores it: under a temporary name beside
  // `path`, synced, then renamed over it. The bytes of the slice past the
  // copy are written from `stretch`. False when the copy is not the start of
  // that slice or any step fails, with nothing left behind: the caller then
  // stores the bytes its own way.
  bool store_as(const std::string& path, std::string_view frame, std::string_view stretch);

  struct Copy;

 private:
  explicit FrameStretchFile(std::shared_ptr<Copy> copy) : copy_(std::move(copy)) {}
  std::shared_ptr<Copy> copy_;
};

}  // namespace qm
