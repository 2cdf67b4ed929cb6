// Standard input for code under test: the read end of a pipe that holds a
// given text and then ends.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace qm::test {

inline int input_fd(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

}  // namespace qm::test
