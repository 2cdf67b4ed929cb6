// Feeds arbitrary bytes to the readers of the scheduled-task documents and of
// instants, as a damaged or hand-edited store file could. Whatever reads must
// write back to a form that reads again and is then stable.
// fuzz-sources: src/scheduled_tasks/records.cpp src/scheduled_tasks/instant.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/records.h"

using namespace qm::scheduled_tasks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto t = read_timestamp(text)) {
    auto again = read_timestamp(format_timestamp(*t));
    if (!again || !(*again == *t)) std::abort();
  }
  std::string error;
  if (auto tasks = read_tasks_document(text, &error)) {
    const std::string written = write_tasks_document(*tasks);
    auto back = read_tasks_document(written, &error);
    if (!back || write_tasks_document(*back) != written) std::abort();
  }
  if (auto executions = read_executions_document(text, &error)) {
    const std::string written = write_executions_document(*executions);
    auto back = read_executions_document(written, &error);
    if (!back || write_executions_document(*back) != written) std::abort();
  }
  return 0;
}
