// The platform's folder for temporary files: TMPDIR when it is set and not
// empty, otherwise /tmp; without a trailing separator.
#pragma once

#include <string>

namespace qm::platform {

std::string temporary_folder();

}  // namespace qm::platform
