/*
 * Answers where the program's bundle lies, from values set through `set_main_bundle` or, until
 * then, from the executable's path. One mutex guards the stored values, which are read and written
 * together. `main_bundle_resource_path` takes no lock itself and builds on `main_bundle_path`.
 */
#include "platform/main_bundle.h"

#include <sys/stat.h>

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
  // "/opt/app/tool" gives "/opt/app"; for "/tool" the slash is at 0 and the root itself is the
  // folder.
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

std::string main_bundle_resource_path(const std::string& name, const std::string& extension,
                                      const std::string& subdirectory) {
  std::string path = main_bundle_path() + "/Contents/Resources/";
  if (!subdirectory.empty()) path += subdirectory + "/";
  path += name;
  if (!extension.empty()) path += "." + extension;
  // `stat` follows symbolic links, so a link to a regular file counts, while a directory gives the
  // empty result.
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

}  // namespace qm::platform
