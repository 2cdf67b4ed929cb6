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

}  // namespace qm::platform
