#include "wire/frame_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

constexpr size_t kMiB = 1048576;

// Takes out whatever earlier frames left.
void empty_the_pool() {
  while (pooled_frame_buffer_bytes() > 0) (void)take_frame_buffer(kPooledFrameBufferMinimum);
}

TEST(FrameBuffers, AKeptBufferServesTheNextTextThatFits) {
  empty_the_pool();
  std::string first = take_frame_buffer(5 * kMiB + 7);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.capacity(), 6 * kMiB);  // whole MiB, so near sizes share
  first.assign(5 * kMiB, 'a');
  const char* storage = first.data();
  recycle_frame_buffer(std::move(first));
  EXPECT_EQ(pooled_frame_buffer_bytes(), 6 * kMiB);

  EXPECT_GE(take_frame_buffer(7 * kMiB).capacity(), 7 * kMiB);  // too small: a new one
  std::string again = take_frame_buffer(5 * kMiB + 100);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pooled_frame_buffer_bytes(), 0u);
}

// A frame being read takes a kept buffer when one fits, and nothing is
// allocated for a size that was only announced.
TEST(FrameBuffers, OnlyKeptBuffersAreTakenForAnnouncedSizes) {
  empty_the_pool();
  EXPECT_LT(take_kept_frame_buffer(5 * kMiB).capacity(), kPooledFrameBufferMinimum);
  std::string kept = take_frame_buffer(5 * kMiB);
  const char* storage = kept.data();
  recycle_frame_buffer(std::move(kept));
  EXPECT_LT(take_kept_frame_buffer(7 * kMiB).capacity(), kPooledFrameBufferMinimum);
  EXPECT_LT(take_kept_frame_buffer(1000).capacity(), kPooledFrameBufferMinimum);  // small: left to the allocator
  std::string taken = take_kept_frame_buffer(4 * kMiB);
  EXPECT_EQ(taken.data(), storage);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(pooled_frame_buffer_bytes(), 0u);
}

// A reader that overwrites a kept buffer gets it with the length and bytes
// the last text left; every other take still gets it empty.
TEST(FrameBuffers, ARoomTakeKeepsTheLastTextsLength) {
  empty_the_pool();
  EXPECT_TRUE(take_kept_frame_room(5 * kMiB).empty());  // nothing kept: nothing allocated
  std::string kept = take_frame_buffer(5 * kMiB);
  kept.assign(3 * kMiB, 'q');
  recycle_frame_buffer(std::move(kept));
  std::string room = take_kept_frame_room(4 * kMiB);
  EXPECT_EQ(room.size(), 3 * kMiB);
  EXPECT_EQ(room.find_first_not_of('q'), std::string::npos);
  recycle_frame_buffer(std::move(room));
  EXPECT_TRUE(take_kept_frame_buffer(4 * kMiB).empty());
  EXPECT_EQ(pooled_frame_buffer_bytes(), 0u);
}

TEST(FrameBuffers, SmallAndOversizedBuffersAreNotKeptAndTheBudgetHolds) {
  empty_the_pool();
  std::string small(1000, 's');
  recycle_frame_buffer(std::move(small));
  std::string huge;
  huge.reserve(kPooledFrameBufferBudget + 1);
  recycle_frame_buffer(std::move(huge));
  EXPECT_EQ(pooled_frame_buffer_bytes(), 0u);

  // Four of 6 MiB and one of 2 MiB: the smallest go first.
  std::vector<std::string> buffers;
  for (size_t mib : {6, 2, 6, 6, 6}) buffers.push_back(take_frame_buffer(mib * kMiB));
  for (auto& b : buffers) recycle_frame_buffer(std::move(b));
  EXPECT_EQ(pooled_frame_buffer_bytes(), 12 * kMiB);
  EXPECT_EQ(take_frame_buffer(kPooledFrameBufferMinimum).capacity(), 6 * kMiB);
  empty_the_pool();
}

}  // namespace
}  // namespace qm
