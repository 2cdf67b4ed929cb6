/*
 * Keeps the error text in a thread_local string, so setting and reading it need no lock and one
 * thread's failure is not seen from another.
 */
#include "chromium_bridge/bridge/last_error.h"

#include <string>

namespace qm::chromium_bridge {
namespace {
thread_local std::string g_last_error;
}

void ClearLastError() { g_last_error.clear(); }

void SetLastError(const NSString* message) {
  g_last_error = message ? message->utf8() : "Unknown embedded Chromium error";
}

void SetLastError(std::string_view message) { g_last_error.assign(message); }

const char* LastErrorText() { return g_last_error.c_str(); }

}  // namespace qm::chromium_bridge
