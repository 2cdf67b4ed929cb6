// The per-thread last error behind QuillmoretChromiumLastError: one owned
// UTF-8 text per thread, empty on first use, freed when the thread ends.
#pragma once

#include <string_view>

#include "platform/ns_string.h"

namespace qm::chromium_bridge {

void ClearLastError();
// Stores the string's UTF-8 form; nil stores "Unknown embedded Chromium error".
void SetLastError(const NSString* message);
void SetLastError(std::string_view message);
// Valid until the next call on this thread that clears or sets the text.
const char* LastErrorText();

}  // namespace qm::chromium_bridge
