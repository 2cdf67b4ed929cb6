// Buffers for large frame texts, kept from one frame to the next. The first
// touch of a fresh page costs a fault; for a text of several MiB that is
// more than writing the text, and the allocator hands large blocks back to
// the system when they are freed. A frame written from a kept buffer, and
// handed back once written, touches pages that are already there.
#pragma once

#include <cstddef>
#include <string>

namespace qm {

// Texts below this size are left to the allocator.
inline constexpr size_t kPooledFrameBufferMinimum = 1048576;  // 1 MiB
// At most this much capacity is kept while no frame holds it.
inline constexpr size_t kPooledFrameBufferBudget = 16777216;  // 16 MiB

// An empty string with room for at least `capacity` bytes: a kept buffer
// when one is large enough, else a new one (rounded up to whole MiB so that
// texts of about the same size reuse each other's buffers).
std::string take_frame_buffer(size_t capacity);
// A kept buffer with room for at least `capacity` bytes, else an empty
// string without storage: nothing is allocated for a size only announced.
std::string take_kept_frame_buffer(size_t capacity);
// As take_kept_frame_buffer, but the buffer keeps the length and the bytes
// the last text left in it: a reader that overwrites them in place is spared
// clearing them first.
std::string take_kept_frame_room(size_t capacity);
// Keeps the string's storage (and its text, which no take shows but
// take_kept_frame_room) for a later take when it is large enough and the
// budget allows; frees it otherwise. Any string may be given.
void recycle_frame_buffer(std::string&& buffer);
// The capacity kept now (for tests).
size_t pooled_frame_buffer_bytes();

}  // namespace qm
