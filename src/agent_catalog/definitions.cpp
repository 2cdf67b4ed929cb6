/*
 * Holds the built-in agent table and the exact-match checks for ids and provider names. The table
 * is built on first use and not changed afterwards, so pointers from find_agent_definition stay
 * valid while the program runs.
 */
#include "agent_catalog/definitions.h"

#include "base/text.h"

namespace qm::agent_catalog {

namespace {

const std::vector<AgentDefinition>& definitions() {
  static const std::vector<AgentDefinition> table = {
      AgentDefinition{
          "codex",
          "Codex",
          "codex",
          "OpenAI",
          {"2DC432GLL2"},
          {
              {"bin/codex-code-mode-host", {"--help"}},
              {"bin/codex", {"--version"}},
              {"codex-path/rg", {"--version"}},
          },
      },
  };
  return table;
}

}  // namespace

const AgentDefinition* find_agent_definition(std::string_view id) {
  for (const auto& definition : definitions()) {
    if (definition.id == id) return &definition;
  }
  return nullptr;
}

bool is_valid_agent_id(std::string_view text) {
  // The limit counts bytes: 65 letters of two bytes each make 130 and are refused.
  return !text.empty() && text.size() <= 128 && !contains_control_char(text);
}

std::optional<std::string> parse_provider_name(std::string_view text) {
  if (text == "claude" || text == "codex" || text == "quillmoret") return std::string(text);
  return std::nullopt;
}

}  // namespace qm::agent_catalog
