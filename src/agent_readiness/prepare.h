// `agent/prepare`: nothing on Linux holds back downloaded programs, so there
// is never anything to prepare; the request is answered with why.
#pragma once

#include <string>
#include <string_view>

namespace qm::agent_readiness {

inline constexpr const char* kPrepareInvalidAgentMessage = "Agent prepare request names an invalid agent";

// The refusal for a valid id: one text for a built-in definition, another
// naming any other id.
std::string agent_prepare_refusal(std::string_view definition_id);

}  // namespace qm::agent_readiness
