// The main thread of the Mac programs. Here it is the process's initial
// thread (the one whose thread id equals the process id).
#pragma once

namespace qm::platform {

bool is_main_thread();

}  // namespace qm::platform
