/*
 * Reads the command line on first use and keeps it, as strings and as C pointers into them, for
 * the life of the process.
 */
#include "platform/process_arguments.h"

#include <fstream>
#include <iterator>
#include <mutex>

namespace qm::platform {
namespace {

struct Arguments {
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

const Arguments& arguments() {
  static Arguments* value = [] {
    auto* made = new Arguments;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      // Each word ends at a NUL, so "a\0\0b\0" gives "a", an empty word and "b".
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      made->words.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    // Pointers are taken only once the list is complete, as growing the vector could move the
    // strings.
    for (auto& word : made->words) made->pointers.push_back(word.data());
    made->pointers.push_back(nullptr);
    return made;
  }();
  return *value;
}

}  // namespace

const std::vector<std::string>& process_arguments() { return arguments().words; }
int process_argc() { return static_cast<int>(arguments().words.size()); }
char** process_argv() { return const_cast<char**>(arguments().pointers.data()); }

}  // namespace qm::platform
