/*
 * Builds the refusal text for a prepare request, picking it by whether the id resolves to a
 * built-in agent definition.
 */
#include "agent_readiness/prepare.h"

#include "agent_catalog/definitions.h"

namespace qm::agent_readiness {

std::string agent_prepare_refusal(std::string_view definition_id) {
  if (agent_catalog::find_agent_definition(definition_id)) return "Only macOS holds back downloaded programs";
  return "Quillmoret can't prepare " + std::string(definition_id) + " on this host";
}

}  // namespace qm::agent_readiness
