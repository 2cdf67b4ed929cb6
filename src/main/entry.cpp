#include "main/entry.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "main/rpc.h"

namespace qm {

int run_program(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("%s\n", kServerVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "Error: this build of quillmoret-dev-server only supports --version\n");
  return 1;
}

}  // namespace qm
