// The path of the running executable (_NSGetExecutablePath); here the
// target of /proc/self/exe.
#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

// Copies the path with its NUL into `buffer` of `*size` bytes and gives 0;
// when it does not fit, gives -1 and sets `*size` to the size needed.
int get_executable_path(char* buffer, uint32_t* size);
// The same as a text, empty when it cannot be read.
std::string executable_path_text();

}  // namespace qm::platform
