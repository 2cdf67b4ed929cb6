#include "platform/main_bundle.h"

#include <mutex>

#include "platform/executable_path.h"

namespace qm::platform {
namespace {

struct Bundle {
  std::mutex mutex;
  bool set = false;
  std::string path;
  std::string identifier;
};

Bundle& bundle() {
  static Bundle* value = new Bundle;
  return *value;
}

}  // namespace

std::string main_bundle_path() {
  Bundle& b = bundle();
  std::lock_guard lock(b.mutex);
  if (b.set) return b.path;
  std::string executable = executable_path_text();
  const auto slash = executable.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : executable.substr(0, slash);
}

std::string main_bundle_identifier() {
  Bundle& b = bundle();
  std::lock_guard lock(b.mutex);
  return b.set ? b.identifier : "";
}

void set_main_bundle(std::string path, std::string identifier) {
  Bundle& b = bundle();
  std::lock_guard lock(b.mutex);
  b.set = true;
  b.path = std::move(path);
  b.identifier = std::move(identifier);
}

}  // namespace qm::platform
