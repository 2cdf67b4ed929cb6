// Sign-in challenges of servers and proxies: what may be shown of one, and
// the answer given back to the engine on its IO thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/cef_callback.h"

namespace qm::chromium_bridge {

// The challenge as the sheet shows it.
struct ValidatedAuthChallenge {
  std::string origin;     // scheme://host[:port] of the page's origin
  std::string host_port;  // the server or proxy, an IPv6 host in brackets
  std::string realm;
  std::string scheme;
};

// A byte below 0x20 or 0x7F, or with `reject_whitespace` any whitespace.
bool ContainsUnsafeDisplayCharacter(std::string_view text, bool reject_whitespace);
// None when any part of the challenge is unfit to show.
std::optional<ValidatedAuthChallenge> ValidateAuthChallenge(std::string_view origin_url, std::string_view host,
                                                            int port, std::string_view realm, std::string_view scheme);
// Answers on the engine's IO thread (at once when called there, else by a
// task carrying the moved texts; a task that cannot be posted cancels at
// once). The texts are overwritten with zero bytes once used.
void CompleteAuthRequest(CefRefPtr<CefAuthCallback> callback, bool sign_in, std::string username,
                         std::string password);
void CompleteAuthOnIO(CefRefPtr<CefAuthCallback> callback, bool sign_in, std::string username, std::string password);
// Overwrites the text's bytes with zeros and empties it.
void WipeSecret(std::string& text);

}  // namespace qm::chromium_bridge
