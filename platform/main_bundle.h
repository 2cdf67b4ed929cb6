// The main bundle: its folder and identifier. Here the folder defaults to
// the executable's folder and the identifier to none; the doubles' control
// (platform/control.h) can set both.
#pragma once

#include <string>

namespace qm::platform {

std::string main_bundle_path();
// Empty when the bundle has none.
std::string main_bundle_identifier();
void set_main_bundle(std::string path, std::string identifier);
// pathForResource:ofType:inDirectory: the path of "<name>.<extension>" in
// `subdirectory` of the bundle's resources ("Contents/Resources" here), or
// empty when no such file exists.
std::string main_bundle_resource_path(const std::string& name, const std::string& extension,
                                      const std::string& subdirectory);

}  // namespace qm::platform
