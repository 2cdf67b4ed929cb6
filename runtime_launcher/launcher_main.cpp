// quillmoret-runtime-launcher: starts the newest valid generation of the
// agent runtime under a shared lease, passing its arguments through.
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime_launcher/runtime_installation.h"
#include "runtime_launcher/runtime_store.h"

int main(int argc, char** argv) {
  using namespace qm::runtime_launcher;
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto installation = QuillmoretRuntimeStore::installed(QuillmoretRuntimeStore::defaultRoot());
  RuntimeFailure failure = installation.index() == 0 ? std::get<0>(installation).execute(arguments)
                                                     : std::get<1>(installation);
  const std::string line = "quillmoret: " + describe(failure) + "\n";
  // One write, so the line is never split by another writer.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  return 1;
}
