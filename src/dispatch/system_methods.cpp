// The system/ methods: questions about this host's programs.
#include <optional>
#include <string>
#include <vector>

#include "base/login_shell.h"
#include "base/paths.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"

namespace qm {

namespace {

// Bounds the work of one request, since each name may be tried against each path candidate. The
// error text below spells out the number 64, so the two must change together.
constexpr size_t kMaxExecutableQueries = 64;

RpcResult handle_system_resolve_executable(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const Json* executables = nullptr;
  if (params.is_object()) {
    auto it = params.find("executables");
    // A value that is not an array leaves the pointer null and is answered like a missing
    // parameter.
    if (it != params.end() && it->is_array()) executables = &*it;
  }
  if (executables == nullptr) {
    return RpcResult::failure(rpc_code::kInvalidParams, "Missing required parameter: 'executables'");
  }
  if (executables->empty() || executables->size() > kMaxExecutableQueries) {
    return RpcResult::failure(rpc_code::kInvalidParams, "'executables' must contain between 1 and 64 entries");
  }
  std::vector<std::string> names;
  // All entries are checked before the first lookup, so one bad entry fails the request even when
  // an earlier name would have been found.
  for (const auto& element : *executables) {
    if (!element.is_string()) {
      return RpcResult::failure(rpc_code::kInvalidParams, "Every executable query must be a string");
    }
    names.push_back(element.get<std::string>());
  }
  std::optional<std::string> cwd = optional_string_param(params, "cwd");
  std::optional<std::string> shell = optional_string_param(params, "shell");

  std::vector<PathCandidate> candidates = collect_path_candidates(shell, cwd);
  // The caller's order of names ranks above the order of candidates. For names A, B and candidates
  // 1, 2 the tries run A1, A2, B1, B2, and the first hit is the answer.
  for (const auto& name : names) {
    for (const auto& candidate : candidates) {
      if (auto path = resolve_executable(name, cwd, candidate.path, true)) {
        Json result = Json::object();
        result["available"] = true;
        result["executable"] = name;
        result["path"] = *path;
        result["source"] = candidate.source;
        result["authoritative"] = candidate.authoritative;
        return RpcResult::success(std::move(result));
      }
    }
  }
  // The managed program is a fallback: it is looked for after every name has failed on the
  // candidates, and just when "quillmoret" was among the names. A copy found through a candidate
  // path therefore wins.
  bool asks_for_managed = false;
  for (const auto& name : names) asks_for_managed = asks_for_managed || name == "quillmoret";
  if (asks_for_managed) {
    if (auto home = home_dir()) {
      if (auto program = locate_managed_agent_program(*home)) {
        Json result = Json::object();
        result["available"] = true;
        result["executable"] = "quillmoret";
        result["path"] = to_valid_utf8(*program);
        result["source"] = "managedQuillmoret";
        result["authoritative"] = true;
        return RpcResult::success(std::move(result));
      }
    }
  }
  // Finding nothing is a successful answer with `available` false. `authoritative` is true when at
  // least one candidate was: flags false, true give true, and an empty candidate list gives false.
  bool any_authoritative = false;
  for (const auto& candidate : candidates) any_authoritative = any_authoritative || candidate.authoritative;
  Json result = Json::object();
  result["available"] = false;
  result["authoritative"] = any_authoritative;
  return RpcResult::success(std::move(result));
}

// Marked for a worker because a lookup can try many names over many paths.
constexpr MethodRow kSystemMethods[] = {
    {"system/resolveExecutable", kExactMatch, kRunsOnWorker, handle_system_resolve_executable},
};

}  // namespace

std::span<const MethodRow> system_methods() { return kSystemMethods; }

}  // namespace qm
