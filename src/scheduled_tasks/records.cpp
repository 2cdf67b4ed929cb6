/*
 * Reads scheduled-task and execution records from JSON and writes them back, as single records and
 * as whole store documents. The parse functions throw ReadError from any depth, and guarded turns
 * that into an empty result with a message, so the read functions report bad input without
 * throwing ReadError. Reading and writing share the name tables, which are indexed by enumerator
 * value. Tasks are written by building an ordered tree and dumping it, while the executions
 * document goes straight to text through DocumentText. The two document writer classes keep the
 * records and text of their last call, so that a later call can reuse the text or part of it.
 */
#include "scheduled_tasks/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "base/json_keyed.h"

namespace qm::scheduled_tasks {
namespace {

// Carries one failure from the place it is found up to guarded. It does not derive from
// std::exception, so guarded needs its own catch clause for it, and read_document can catch it
// separately to add the position in the list.
struct ReadError {
  std::string message;
};

// Being noreturn, it lets callers such as read_integer end in a failure without a return value
// after it.
[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

// Gives the word for the found type in error messages. Both integer kinds of the JSON library get
// the same word, since the signed or unsigned storage means nothing to whoever wrote the input.
const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers the library's remaining kinds, such as binary.
    default: return "value";
  }
}

// Builds the type mismatch message from the found type and the expected one: true given where a
// u32 is wanted reads "invalid type: boolean, expected u32".
[[noreturn]] void wrong_type(const Json& v, std::string_view expected) {
  fail(std::string("invalid type: ") + json_type_name(v) + ", expected " + std::string(expected));
}

// The keys of one record, in their declared order; the value may be an
// object (keys looked up, unknown ones ignored) or an array of the values in
// key order.
class Fields {
 public:
  // Checks the shape once, so that get can assume an object or an array that is not too long. The
  // JSON value is held by reference and must outlive this object. The key views are copied but not
  // their characters, which must also stay alive; string literals do.
  Fields(const Json& value, std::initializer_list<std::string_view> keys, std::string_view record)
      : value_(value), keys_(keys) {
    // A shorter array is accepted and its missing tail counts as absent; a longer one fails. Five
    // values for the four keys of RetryPolicy give "invalid length 5, expected struct RetryPolicy
    // with at most 4 elements".
    if (value.is_array()) {
      if (value.size() > keys_.size()) {
        fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) + " with at most " +
             std::to_string(keys_.size()) + " elements");
      }
    } else if (!value.is_object()) {
      wrong_type(value, std::string(record));
    }
  }

  // The member, or nullptr when absent.
  const Json* get(std::string_view key) const {
    // An explicit null is returned as a pointer to a null value, not as nullptr. Callers decide
    // what null means: optional texts and instants treat it as absent, while a plain check of the
    // pointer passes the null on to a reader that rejects it.
    if (value_.is_object()) {
      auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    // In the array form the position of the key in the constructor's list picks the value. For
    // RetryPolicy, [3, 5.0] gives maxRetries 3 and initialDelaySeconds 5.0, and the other two are
    // absent. Reordering a key list therefore changes how arrays are read.
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i < value_.size() ? &value_[i] : nullptr;
    }
    // A key left out of the constructor's list ends here in the array form, although the object
    // form would still find it. A new member has to be added to the list as well as to the parse
    // function.
    return nullptr;
  }

  // Fails for an absent member only; a null one is returned and left to the reader of the value.
  // The reference points into the JSON value given to the constructor.
  const Json& required(std::string_view key) const {
    const Json* v = get(key);
    if (!v) fail("missing field `" + std::string(key) + "`");
    return *v;
  }

 private:
  const Json& value_;
  std::vector<std::string_view> keys_;
};

// A member of a tagged object.
const Json& required_member(const Json& v, std::string_view key) {
  // The callers, parse_schedule and parse_condition, have already checked that the value is an
  // object. Tagged values have no array form, which is why they do without Fields.
  auto it = v.find(key);
  if (it == v.end()) fail("missing field `" + std::string(key) + "`");
  return *it;
}

std::string read_text(const Json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

// Takes the pointer from Fields::get directly, so absent and null both become none. An empty
// string is still a value and is kept as one.
std::optional<std::string> read_optional_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return read_text(*v);
}

bool read_bool(const Json& v) {
  if (!v.is_boolean()) wrong_type(v, "a boolean");
  return v.get<bool>();
}

template <typename T>
T read_integer(const Json& v, std::string_view type_name) {
  // The unsigned case has to come first, because the library's is_number_integer is true for
  // unsigned values too. A value above the int64 maximum would otherwise be converted to int64 and
  // wrap to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // For an i8 the limit is 127, so 127 is read and 128 fails.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      fail("invalid value: integer out of range, expected " + std::string(type_name));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // The lower bound is compared as signed: -1 for a u32 is below 0 and fails. The upper bound is
    // compared as unsigned only once the value is known to be positive, since a negative one would
    // turn into a huge number in that cast.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      fail("invalid value: integer out of range, expected " + std::string(type_name));
    }
    return static_cast<T>(i);
  }
  // Floating point numbers end here even when they are whole: 3.0 is refused where 3 is read.
  wrong_type(v, type_name);
}

double read_float(const Json& v) {
  // Integers are accepted as well and converted, so a delay may be written as 5 or 5.0.
  if (!v.is_number()) wrong_type(v, "f64");
  const double d = v.get<double>();
  // A number too large for a double would be written back as null.
  if (!std::isfinite(d)) fail("invalid value: number out of range, expected f64");
  return d;
}

std::vector<std::string> read_text_list(const Json& v) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // One element that is not a string fails the whole list.
  for (const Json& e : v) out.push_back(read_text(e));
  return out;
}

std::map<std::string, std::string> read_text_map(const Json& v) {
  if (!v.is_object()) wrong_type(v, "a map");
  std::map<std::string, std::string> out;
  // The result is a sorted map, so the order of the members in the input is not kept, and
  // text_map_json later writes them in key order.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), read_text(it.value()));
  return out;
}

// Finds the name in the table and casts its index to the enumeration. This is right only while the
// table lists the names in enumerator order starting at 0: "paused" is at index 1 of
// kTaskStatusNames and becomes the enumerator of value 1. The comparison is exact, including case.
template <typename E, size_t N>
E read_variant(const Json& v, const std::string_view (&names)[N], ReadMode mode) {
  if (!v.is_string()) wrong_type(v, "a variant name");
  const std::string& text = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  std::string list;
  // Gives the allowed names in quotes, separated by commas, in table order.
  for (size_t i = 0; i < N; ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
  // Only the request mode repeats the offending text in the message, after making it valid UTF-8;
  // otherwise the message names just the allowed values.
  if (mode == ReadMode::kRequest) fail("unknown variant `" + to_valid_utf8(text) + "`, expected one of " + list);
  fail("unknown variant, expected one of " + list);
}

// Null and blank text fail here, unlike in read_lenient_instant. It serves the two instants that a
// record cannot do without, the time of a one-time schedule and an execution's scheduledFor.
Instant read_required_instant(const Json& v) {
  if (!v.is_string()) wrong_type(v, "a timestamp");
  std::string why;
  auto t = read_timestamp(v.get_ref<const std::string&>(), &why);
  if (!t) fail(why);
  return *t;
}

// Needs the separate flag because an empty result has two meanings: with ok still true there was
// no instant to read, with ok false the text was not an instant and the reason is thrown on.
std::optional<Instant> read_lenient_instant(const Json* v) {
  bool ok = true;
  std::string why;
  auto t = read_optional_timestamp(v, ok, &why);
  if (!ok) fail(why);
  return t;
}

// These tables serve both directions: read_variant turns an index into an enumerator, and the text
// functions further down turn an enumerator into an index. A new enumerator needs its name at the
// same position, or both reading and writing shift.
constexpr std::string_view kTaskStatusNames[] = {"active", "paused", "disabled"};
constexpr std::string_view kTaskKindNames[] = {"shell", "agentLaunch"};
constexpr std::string_view kScheduleNames[] = {"once", "interval", "daily", "weekly", "monthly", "cron"};
constexpr std::string_view kConditionNames[] = {"none", "branchEquals", "fileExists", "envVarEquals", "all", "any"};
constexpr std::string_view kPromptDeliveryNames[] = {"argument", "stdin", "terminal"};
constexpr std::string_view kExecutionStatusNames[] = {"pending", "running", "completed", "failed",
                                                      "cancelled", "skipped", "launched"};
constexpr std::string_view kExecutionTriggerNames[] = {"schedule", "manual", "retry", "catchUp"};

// Reads the tag first and then just the members that belong to that kind. Other members in the
// object are ignored, and the fields of the other kinds keep their defaults.
Schedule parse_schedule(const Json& v, ReadMode mode) {
  if (!v.is_object()) wrong_type(v, "internally tagged enum Schedule");
  auto type = v.find("type");
  if (type == v.end()) fail("missing field `type`");
  Schedule s;
  s.kind = read_variant<ScheduleKind>(*type, kScheduleNames, mode);
  auto field = [&](std::string_view key) -> const Json& { return required_member(v, key); };
  switch (s.kind) {
    case ScheduleKind::kOnce: s.at = read_required_instant(field("at")); break;
    case ScheduleKind::kInterval: s.seconds = read_integer<int64_t>(field("seconds"), "i64"); break;
    case ScheduleKind::kWeekly:
      // The weekday is the one member weekly has beyond daily, so the case falls through to read
      // the hour and minute. The small integers are checked against the i8 range alone: an hour of
      // 200 fails here, while 99 is read as 99.
      s.weekday = read_integer<int8_t>(field("weekday"), "i8");
      [[fallthrough]];
    case ScheduleKind::kDaily:
      s.hour = read_integer<int8_t>(field("hour"), "i8");
      s.minute = read_integer<int8_t>(field("minute"), "i8");
      break;
    case ScheduleKind::kMonthly:
      s.day = read_integer<int8_t>(field("day"), "i8");
      s.hour = read_integer<int8_t>(field("hour"), "i8");
      s.minute = read_integer<int8_t>(field("minute"), "i8");
      break;
    case ScheduleKind::kCron: s.expression = read_text(field("expression")); break;
  }
  return s;
}

// Calls itself for the members of "all" and "any", so a condition becomes a tree with the other
// kinds as its leaves. A failure in a nested condition leaves through all the levels and fails the
// whole record.
Condition parse_condition(const Json& v, ReadMode mode, int depth = 0) {
  if (!v.is_object()) wrong_type(v, "internally tagged enum Condition");
  auto type = v.find("type");
  if (type == v.end()) fail("missing field `type`");
  Condition c;
  c.kind = read_variant<ConditionKind>(*type, kConditionNames, mode);
  auto field = [&](std::string_view key) -> const Json& { return required_member(v, key); };
  switch (c.kind) {
    case ConditionKind::kNone: break;
    case ConditionKind::kBranchEquals: c.branch = read_text(field("branch")); break;
    case ConditionKind::kFileExists: c.path = read_text(field("path")); break;
    case ConditionKind::kEnvVarEquals:
      c.key = read_text(field("key"));
      c.value = read_text(field("value"));
      break;
    case ConditionKind::kAll:
    case ConditionKind::kAny: {
      // The list must be present, but it may be empty, which gives a condition with no children.
      const Json& list = field("conditions");
      if (!list.is_array()) wrong_type(list, "a sequence");
      for (const Json& e : list) c.conditions.push_back(parse_condition(e, mode, depth + 1));
      break;
    }
  }
  return c;
}

RetryPolicy parse_retry_policy(const Json& v) {
  // The key order here is the order of the array form. All four members may be absent, and each
  // then keeps the default of the RetryPolicy type.
  Fields f(v, {"maxRetries", "initialDelaySeconds", "backoffMultiplier", "maxDelaySeconds"}, "struct RetryPolicy");
  RetryPolicy r;
  // Absent keeps the default, but an explicit null does not: it reaches read_integer and fails
  // with "invalid type: null, expected u32". The same holds for the other members read through a
  // plain pointer check in these functions.
  if (auto* x = f.get("maxRetries")) r.max_retries = read_integer<uint32_t>(*x, "u32");
  if (auto* x = f.get("initialDelaySeconds")) r.initial_delay_seconds = read_float(*x);
  if (auto* x = f.get("backoffMultiplier")) r.backoff_multiplier = read_float(*x);
  if (auto* x = f.get("maxDelaySeconds")) r.max_delay_seconds = read_float(*x);
  return r;
}

ShellSpec parse_shell_spec(const Json& v) {
  // No member is required, so an empty object gives a ShellSpec made of defaults.
  Fields f(v, {"command", "workingDirectory", "environment", "shell"}, "struct ShellSpec");
  ShellSpec s;
  if (auto* x = f.get("command")) s.command = read_text(*x);
  s.working_directory = read_optional_text(f.get("workingDirectory"));
  if (auto* x = f.get("environment")) s.environment = read_text_map(*x);
  s.shell = read_optional_text(f.get("shell"));
  return s;
}

SkillFile parse_skill_file(const Json& v) {
  Fields f(v, {"relativePath", "contents", "contentsBase64", "executable"}, "struct SkillFile");
  SkillFile s;
  if (auto* x = f.get("relativePath")) s.relative_path = read_text(*x);
  if (auto* x = f.get("contents")) s.contents = read_text(*x);
  // Read independently of contents: both may be given, and nothing here decodes the base64 text or
  // chooses between the two.
  s.contents_base64 = read_optional_text(f.get("contentsBase64"));
  if (auto* x = f.get("executable")) s.executable = read_bool(*x);
  return s;
}

AgentLaunchSpec parse_agent_launch_spec(const Json& v, ReadMode mode) {
  Fields f(v,
           {"provider", "displayName", "argv", "terminalArgv", "stdin", "environment", "promptText", "skillFiles",
            "worktreeParentPath", "branchBase", "baseBranch", "fetchBaseBeforeRun", "shell", "promptDelivery",
            "promptFlag"},
           "struct AgentLaunchSpec");
  AgentLaunchSpec a;
  if (auto* x = f.get("provider")) a.provider = read_text(*x);
  a.display_name = read_optional_text(f.get("displayName"));
  if (auto* x = f.get("argv")) a.argv = read_text_list(*x);
  // Null counts as absent here, because this list is optional and none differs from an empty list;
  // argv above has no such state, so null fails for it. The writer keeps the difference, with null
  // for none and [] for empty.
  if (auto* x = f.get("terminalArgv"); x && !x->is_null()) a.terminal_argv = read_text_list(*x);
  if (auto* x = f.get("stdin")) a.stdin_text = read_text(*x);
  if (auto* x = f.get("environment")) a.environment = read_text_map(*x);
  if (auto* x = f.get("promptText")) a.prompt_text = read_text(*x);
  if (auto* x = f.get("skillFiles")) {
    // Checked before the loop because the library would also iterate over an object's values, or
    // over a lone value as if it were a list of one.
    if (!x->is_array()) wrong_type(*x, "a sequence");
    for (const Json& e : *x) a.skill_files.push_back(parse_skill_file(e));
  }
  a.worktree_parent_path = read_optional_text(f.get("worktreeParentPath"));
  a.branch_base = read_optional_text(f.get("branchBase"));
  a.base_branch = read_optional_text(f.get("baseBranch"));
  if (auto* x = f.get("fetchBaseBeforeRun")) a.fetch_base_before_run = read_bool(*x);
  a.shell = read_optional_text(f.get("shell"));
  if (auto* x = f.get("promptDelivery")) a.prompt_delivery = read_variant<PromptDelivery>(*x, kPromptDeliveryNames, mode);
  if (auto* x = f.get("promptFlag")) a.prompt_flag = read_text_list(*x);
  return a;
}

// Four members are required: id, name, repositoryPath and schedule. The mode is handed down to
// every part that reads a variant name, so the error texts follow one rule through the whole
// record.
ScheduledTask parse_task(const Json& v, ReadMode mode) {
  Fields f(v,
           {"id", "name", "status", "kind", "repositoryPath", "schedule", "timezone", "maxConcurrency", "retryPolicy",
            "condition", "shell", "agent", "appTaskJSON", "nextRunAt", "lastRunAt", "createdAt", "updatedAt"},
           "struct ScheduledTask");
  ScheduledTask t;
  t.id = read_text(f.required("id"));
  t.name = read_text(f.required("name"));
  if (auto* x = f.get("status")) t.status = read_variant<TaskStatus>(*x, kTaskStatusNames, mode);
  if (auto* x = f.get("kind")) t.kind = read_variant<TaskKind>(*x, kTaskKindNames, mode);
  t.repository_path = read_text(f.required("repositoryPath"));
  t.schedule = parse_schedule(f.required("schedule"), mode);
  t.timezone = read_optional_text(f.get("timezone"));
  if (auto* x = f.get("maxConcurrency")) t.max_concurrency = read_integer<uint32_t>(*x, "u32");
  if (auto* x = f.get("retryPolicy")) t.retry_policy = parse_retry_policy(*x);
  if (auto* x = f.get("condition")) t.condition = parse_condition(*x, mode);
  // An explicit null has to be sorted out before the call, since the constructor of Fields accepts
  // only an object or an array. The writer puts null for an absent part, so its own output depends
  // on this check.
  if (auto* x = f.get("shell"); x && !x->is_null()) t.shell = parse_shell_spec(*x);
  if (auto* x = f.get("agent"); x && !x->is_null()) t.agent = parse_agent_launch_spec(*x, mode);
  // Any value other than null is kept whole and without a look at its content, and is written back
  // under the same key.
  if (auto* x = f.get("appTaskJSON"); x && !x->is_null()) t.app_task_json = *x;
  // The four times accept null and blank text as none, but other text that is not an instant fails
  // the whole task.
  t.next_run_at = read_lenient_instant(f.get("nextRunAt"));
  t.last_run_at = read_lenient_instant(f.get("lastRunAt"));
  t.created_at = read_lenient_instant(f.get("createdAt"));
  t.updated_at = read_lenient_instant(f.get("updatedAt"));
  return t;
}

// Every member is optional, so an empty object is accepted. The key list must cover the same names
// as agent_info_file_json and kAgentTextMembers, which write the record.
ExecutionAgentInfo parse_agent_info(const Json& v) {
  Fields f(v,
           {"runId", "providerSessionId", "worktreePath", "branch", "baseBranch", "summary", "terminalId", "launchId",
            "provider", "repositoryPath", "executionContextId", "historyPath", "historyRootPath", "sessionLogPath",
            "providerHomePath", "providerSettingsPath", "command"},
           "struct ExecutionAgentInfo");
  ExecutionAgentInfo a;
  a.run_id = read_optional_text(f.get("runId"));
  a.provider_session_id = read_optional_text(f.get("providerSessionId"));
  a.worktree_path = read_optional_text(f.get("worktreePath"));
  a.branch = read_optional_text(f.get("branch"));
  a.base_branch = read_optional_text(f.get("baseBranch"));
  a.summary = read_optional_text(f.get("summary"));
  a.terminal_id = read_optional_text(f.get("terminalId"));
  a.launch_id = read_optional_text(f.get("launchId"));
  a.provider = read_optional_text(f.get("provider"));
  a.repository_path = read_optional_text(f.get("repositoryPath"));
  a.execution_context_id = read_optional_text(f.get("executionContextId"));
  a.history_path = read_optional_text(f.get("historyPath"));
  a.history_root_path = read_optional_text(f.get("historyRootPath"));
  a.session_log_path = read_optional_text(f.get("sessionLogPath"));
  a.provider_home_path = read_optional_text(f.get("providerHomePath"));
  a.provider_settings_path = read_optional_text(f.get("providerSettingsPath"));
  if (auto* x = f.get("command"); x && !x->is_null()) a.command = read_text_list(*x);
  return a;
}

// The id, task id, status, trigger and scheduled time are required; the attempt has a default, and
// the other members may be absent or null.
ScheduledExecution parse_execution(const Json& v, ReadMode mode) {
  Fields f(v,
           {"id", "taskId", "status", "trigger", "attempt", "scheduledFor", "startedAt", "finishedAt", "exitCode",
            "errorMessage", "outputLogPath", "agent"},
           "struct ScheduledExecution");
  ScheduledExecution e;
  e.id = read_text(f.required("id"));
  e.task_id = read_text(f.required("taskId"));
  e.status = read_variant<ExecutionStatus>(f.required("status"), kExecutionStatusNames, mode);
  e.trigger = read_variant<ExecutionTrigger>(f.required("trigger"), kExecutionTriggerNames, mode);
  if (auto* x = f.get("attempt")) e.attempt = read_integer<uint32_t>(*x, "u32");
  e.scheduled_for = read_required_instant(f.required("scheduledFor"));
  e.started_at = read_lenient_instant(f.get("startedAt"));
  e.finished_at = read_lenient_instant(f.get("finishedAt"));
  // None means there is no exit code, which differs from an exit code of 0. Negative codes are
  // accepted, down to the i32 minimum.
  if (auto* x = f.get("exitCode"); x && !x->is_null()) e.exit_code = read_integer<int32_t>(*x, "i32");
  e.error_message = read_optional_text(f.get("errorMessage"));
  e.output_log_path = read_optional_text(f.get("outputLogPath"));
  if (auto* x = f.get("agent"); x && !x->is_null()) e.agent = parse_agent_info(*x);
  return e;
}

// The boundary where exceptions become an empty result. An exception of the standard library, such
// as one from the JSON library or a failed allocation, gives the general text instead of its own.
// The message is stored only on failure, so on success the caller's string keeps what it held.
template <typename T, typename Fn>
std::optional<T> guarded(std::string* error, Fn&& fn) {
  try {
    return fn();
  } catch (const ReadError& e) {
    if (error) *error = e.message;
  } catch (const std::exception&) {
    if (error) *error = "invalid value";
  }
  return std::nullopt;
}

// {"version": n, "<list>": [...]} or [n, [...]].
template <typename T, typename ParseOne>
std::optional<std::vector<T>> read_document(std::string_view text, std::string_view list_key, std::string* error,
                                            ParseOne parse_one) {
  std::string why;
  auto doc = parse_json_strict_naming_keys(text, &why);
  if (!doc) {
    // A syntax error is reported here, before guarded is entered, because the parser returns its
    // message instead of throwing a ReadError.
    if (error) *error = why;
    return std::nullopt;
  }
  return guarded<std::vector<T>>(error, [&] {
    Fields f(*doc, {"version", list_key}, "a store document");
    // The version must be there and fit in 32 bits, but the number is not used further: documents
    // with version 1 and version 2 are read alike.
    read_integer<uint32_t>(f.required("version"), "u32");
    std::vector<T> out;
    // An absent list gives an empty result and not an error; a null one fails as a wrong type.
    if (const Json* list = f.get(list_key)) {
      if (!list->is_array()) wrong_type(*list, "a sequence");
      out.reserve(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        // One bad record fails the whole document, so the message says which one: a third task
        // without an id ends in (in tasks[2]), counted from 0.
        try {
          out.push_back(parse_one((*list)[i]));
        } catch (ReadError& e) {
          // The exception is caught by reference, so the bare throw below passes on the same
          // object with the longer message.
          e.message += " (in `" + std::string(list_key) + "[" + std::to_string(i) + "]`)";
          throw;
        }
      }
    }
    return out;
  });
}

// None is written as an explicit null and the member stays, which read_optional_text reads back as
// none.
OrderedJson optional_text_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson optional_instant_json(const std::optional<Instant>& v) {
  return v ? OrderedJson(format_timestamp(*v)) : OrderedJson(nullptr);
}

OrderedJson text_map_json(const std::map<std::string, std::string>& m) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

OrderedJson text_list_json(const std::vector<std::string>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Mirrors parse_schedule: the members written for a kind are the ones it requires, under the same
// names. The order of the assignments is the order of the members in the text, so moving a line
// changes the bytes of the document.
OrderedJson schedule_file_json(const Schedule& s) {
  OrderedJson out = OrderedJson::object();
  out["type"] = schedule_kind_text(s.kind);
  switch (s.kind) {
    case ScheduleKind::kOnce: out["at"] = format_timestamp(s.at); break;
    case ScheduleKind::kInterval: out["seconds"] = s.seconds; break;
    case ScheduleKind::kDaily:
      out["hour"] = s.hour;
      out["minute"] = s.minute;
      break;
    case ScheduleKind::kWeekly:
      out["weekday"] = s.weekday;
      out["hour"] = s.hour;
      out["minute"] = s.minute;
      break;
    case ScheduleKind::kMonthly:
      out["day"] = s.day;
      out["hour"] = s.hour;
      out["minute"] = s.minute;
      break;
    case ScheduleKind::kCron: out["expression"] = s.expression; break;
  }
  return out;
}

// Mirrors parse_condition and calls itself for the nested conditions. An "all" or "any" without
// children still writes an empty list, because reading requires the member.
OrderedJson condition_file_json(const Condition& c) {
  OrderedJson out = OrderedJson::object();
  out["type"] = condition_kind_text(c.kind);
  switch (c.kind) {
    case ConditionKind::kNone: break;
    case ConditionKind::kBranchEquals: out["branch"] = c.branch; break;
    case ConditionKind::kFileExists: out["path"] = c.path; break;
    case ConditionKind::kEnvVarEquals:
      out["key"] = c.key;
      out["value"] = c.value;
      break;
    case ConditionKind::kAll:
    case ConditionKind::kAny: {
      OrderedJson list = OrderedJson::array();
      for (const Condition& sub : c.conditions) list.push_back(condition_file_json(sub));
      out["conditions"] = std::move(list);
      break;
    }
  }
  return out;
}

// The members follow the order of the key list in parse_agent_launch_spec. A new member belongs in
// both functions, or it is lost when a task is written and read again.
OrderedJson agent_launch_file_json(const AgentLaunchSpec& a) {
  OrderedJson out = OrderedJson::object();
  out["provider"] = a.provider;
  out["displayName"] = optional_text_json(a.display_name);
  out["argv"] = text_list_json(a.argv);
  out["terminalArgv"] = a.terminal_argv ? text_list_json(*a.terminal_argv) : OrderedJson(nullptr);
  out["stdin"] = a.stdin_text;
  out["environment"] = text_map_json(a.environment);
  out["promptText"] = a.prompt_text;
  OrderedJson skills = OrderedJson::array();
  for (const SkillFile& s : a.skill_files) {
    OrderedJson sf = OrderedJson::object();
    sf["relativePath"] = s.relative_path;
    sf["contents"] = s.contents;
    sf["contentsBase64"] = optional_text_json(s.contents_base64);
    sf["executable"] = s.executable;
    skills.push_back(std::move(sf));
  }
  out["skillFiles"] = std::move(skills);
  out["worktreeParentPath"] = optional_text_json(a.worktree_parent_path);
  out["branchBase"] = optional_text_json(a.branch_base);
  out["baseBranch"] = optional_text_json(a.base_branch);
  out["fetchBaseBeforeRun"] = a.fetch_base_before_run;
  out["shell"] = optional_text_json(a.shell);
  out["promptDelivery"] = prompt_delivery_text(a.prompt_delivery);
  out["promptFlag"] = text_list_json(a.prompt_flag);
  return out;
}

// The tree form of the agent record. write_agent_info_text writes the same members directly as
// text, so a change of name or order here has to be made in kAgentTextMembers too.
OrderedJson agent_info_file_json(const ExecutionAgentInfo& a) {
  OrderedJson out = OrderedJson::object();
  out["runId"] = optional_text_json(a.run_id);
  out["providerSessionId"] = optional_text_json(a.provider_session_id);
  out["worktreePath"] = optional_text_json(a.worktree_path);
  out["branch"] = optional_text_json(a.branch);
  out["baseBranch"] = optional_text_json(a.base_branch);
  out["summary"] = optional_text_json(a.summary);
  out["terminalId"] = optional_text_json(a.terminal_id);
  out["launchId"] = optional_text_json(a.launch_id);
  out["provider"] = optional_text_json(a.provider);
  out["repositoryPath"] = optional_text_json(a.repository_path);
  out["executionContextId"] = optional_text_json(a.execution_context_id);
  out["historyPath"] = optional_text_json(a.history_path);
  out["historyRootPath"] = optional_text_json(a.history_root_path);
  out["sessionLogPath"] = optional_text_json(a.session_log_path);
  out["providerHomePath"] = optional_text_json(a.provider_home_path);
  out["providerSettingsPath"] = optional_text_json(a.provider_settings_path);
  out["command"] = a.command ? text_list_json(*a.command) : OrderedJson(nullptr);
  return out;
}

// The executions document is the store's large one and is written on every
// change of a run, so it is written straight into its text: the same bytes as
// the tree writer gives (two-space indent, members in record order), without
// building the tree first. The records sit at fixed depths, so each member's
// separator, indent and key is one literal; the text goes into a buffer
// grown ahead of each piece, with no per-character bookkeeping.
class DocumentText {
 public:
  explicit DocumentText(size_t expected) : text_(expected, '\0'), at_(text_.data()), end_(at_ + text_.size()) {}

  void raw(std::string_view bytes) {
    // Makes sure of the space first, because memcpy writes through a bare pointer with no check of
    // its own.
    room(bytes.size());
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  // A literal: its length is known here, so the copy is a few moves.
  template <size_t N>
  [[gnu::always_inline]] void raw(const char (&literal)[N]) {
    // N counts the terminating zero byte of the literal, which must not get into the text, hence N
    // - 1.
    room(N - 1);
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
  }
  // A JSON string. Printable ASCII without quote or backslash (ids, paths,
  // times) is copied as it is; anything else goes through the shared string
  // writer (escapes, invalid UTF-8 replaced).
  void string(std::string_view value) {
    if (!json_string_written_verbatim(value)) {
      std::string escaped;
      append_json_string(escaped, value);
      raw(escaped);
      return;
    }
    plain_string(value);
  }
  // A JSON string of text known to be plain (the enumerations' names).
  void plain_string(std::string_view value) {
    // The two extra bytes are for the quotes.
    room(value.size() + 2);
    *at_++ = '"';
    std::memcpy(at_, value.data(), value.size());
    at_ += value.size();
    *at_++ = '"';
  }
  void optional_string(const std::optional<std::string>& value) {
    if (value) {
      string(*value);
    } else {
      raw("null");
    }
  }
  void instant(const Instant& value) {
    // write_timestamp does not know how much space is left, so its full maximum is reserved in
    // advance: 40 bytes and 2 for the quotes. It returns the end of what it wrote, and the unused
    // rest is simply written over by the next piece.
    room(kMaxTimestampLength + 2);
    *at_++ = '"';
    at_ = write_timestamp(at_, value);
    *at_++ = '"';
  }
  void optional_instant(const std::optional<Instant>& value) {
    if (value) {
      instant(*value);
    } else {
      raw("null");
    }
  }
  void integer(int64_t value) {
    // The longest int64 text, the minimum with its sign, has 20 characters, so to_chars cannot run
    // out of space and its error code is not looked at.
    room(24);
    at_ = std::to_chars(at_, at_ + 24, value).ptr;
  }
  std::string take() && {
    // Cuts off the unused end of the buffer, which would otherwise stay in the result as zero
    // bytes. It may be called only on an rvalue, because the text is moved out and the write
    // pointers are of no use afterwards.
    text_.resize(static_cast<size_t>(at_ - text_.data()));
    return std::move(text_);
  }

 private:
  void room(size_t n) {
    // Must be called with at least the number of bytes about to be written, before the first of
    // them.
    if (static_cast<size_t>(end_ - at_) < n) grow(n);
  }
  [[gnu::noinline]] void grow(size_t n) {
    // The used length is taken before the resize, which may move the buffer and leave both
    // pointers dangling; they are set again from the new address. At least doubling keeps repeated
    // growth cheap: with 500 of 512 bytes used and 100 needed, the new size is the larger of 1024
    // and 600.
    const size_t used = static_cast<size_t>(at_ - text_.data());
    text_.resize(std::max(2 * text_.size(), used + n));
    at_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  // Its size is the reserved space and not the length of the text, which is at_ minus the start.
  // The two pointers point into this string, so a copied or moved object would have pointers into
  // the wrong buffer; it is passed by reference for that reason.
  std::string text_;
  char* at_;
  char* end_;
};

// An execution is an element of the document's list (depth 2); its agent
// record is one level deeper, the agent's command list one more. The agent
// record's text members, each with the text in front of it:
struct AgentTextMember {
  // Holds everything between the previous value and this one: the comma, the line break, eight
  // spaces, the key and the colon. The first entry of the table has the opening brace in place of
  // the comma, so it has to stay first.
  std::string_view head;
  std::optional<std::string> ExecutionAgentInfo::*field;
};
// Names and order are those of agent_info_file_json, without the command, which is a list and is
// written after the loop.
constexpr AgentTextMember kAgentTextMembers[] = {
    {"{\n        \"runId\": ", &ExecutionAgentInfo::run_id},
    {",\n        \"providerSessionId\": ", &ExecutionAgentInfo::provider_session_id},
    {",\n        \"worktreePath\": ", &ExecutionAgentInfo::worktree_path},
    {",\n        \"branch\": ", &ExecutionAgentInfo::branch},
    {",\n        \"baseBranch\": ", &ExecutionAgentInfo::base_branch},
    {",\n        \"summary\": ", &ExecutionAgentInfo::summary},
    {",\n        \"terminalId\": ", &ExecutionAgentInfo::terminal_id},
    {",\n        \"launchId\": ", &ExecutionAgentInfo::launch_id},
    {",\n        \"provider\": ", &ExecutionAgentInfo::provider},
    {",\n        \"repositoryPath\": ", &ExecutionAgentInfo::repository_path},
    {",\n        \"executionContextId\": ", &ExecutionAgentInfo::execution_context_id},
    {",\n        \"historyPath\": ", &ExecutionAgentInfo::history_path},
    {",\n        \"historyRootPath\": ", &ExecutionAgentInfo::history_root_path},
    {",\n        \"sessionLogPath\": ", &ExecutionAgentInfo::session_log_path},
    {",\n        \"providerHomePath\": ", &ExecutionAgentInfo::provider_home_path},
    {",\n        \"providerSettingsPath\": ", &ExecutionAgentInfo::provider_settings_path},
};

void write_agent_info_text(DocumentText& out, const ExecutionAgentInfo& a) {
  for (const AgentTextMember& member : kAgentTextMembers) {
    out.raw(member.head);
    out.optional_string(a.*member.field);
  }
  out.raw(",\n        \"command\": ");
  if (!a.command) {
    out.raw("null");
  } else if (a.command->empty()) {
    // The tree writer puts an empty list on one line as [], so it must not go through the loop,
    // which opens the bracket together with the first element.
    out.raw("[]");
  } else {
    for (size_t i = 0; i < a.command->size(); ++i) {
      // The first element brings the opening bracket, the later ones a comma. Elements are
      // indented by ten spaces, two more than the agent's members, and the closing bracket returns
      // to eight.
      out.raw(i ? ",\n          " : "[\n          ");
      out.string((*a.command)[i]);
    }
    out.raw("\n        ]");
  }
  out.raw("\n      }");
}

// Writes one execution without the separator before it or the line break after it, so the same
// text fits at any place in the list; ExecutionsDocumentWriter relies on this when it stores the
// texts one by one. Members and order must match scheduled_execution_to_file_json, and the indent
// is six spaces for the members and four for the closing brace.
void write_execution_text(DocumentText& out, const ScheduledExecution& e) {
  out.raw("{\n      \"id\": ");
  out.string(e.id);
  out.raw(",\n      \"taskId\": ");
  out.string(e.task_id);
  out.raw(",\n      \"status\": ");
  // The status and trigger names come from the tables above and hold nothing to escape, so the
  // check in string is skipped.
  out.plain_string(execution_status_text(e.status));
  out.raw(",\n      \"trigger\": ");
  out.plain_string(execution_trigger_text(e.trigger));
  out.raw(",\n      \"attempt\": ");
  out.integer(e.attempt);
  out.raw(",\n      \"scheduledFor\": ");
  out.instant(e.scheduled_for);
  out.raw(",\n      \"startedAt\": ");
  out.optional_instant(e.started_at);
  out.raw(",\n      \"finishedAt\": ");
  out.optional_instant(e.finished_at);
  out.raw(",\n      \"exitCode\": ");
  if (e.exit_code) {
    out.integer(*e.exit_code);
  } else {
    out.raw("null");
  }
  out.raw(",\n      \"errorMessage\": ");
  out.optional_string(e.error_message);
  out.raw(",\n      \"outputLogPath\": ");
  out.optional_string(e.output_log_path);
  out.raw(",\n      \"agent\": ");
  if (e.agent) {
    write_agent_info_text(out, *e.agent);
  } else {
    out.raw("null");
  }
  out.raw("\n    }");
}

std::string pretty_document(const OrderedJson& doc) {
  // Characters outside ASCII stay as UTF-8 and are not escaped. Invalid UTF-8 is replaced; with
  // the library's default handling, dump would throw on it. The text ends in a line break.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Like the six functions after it, this indexes the table without a bounds check, so the value
// must be a declared enumerator. The views point to string literals and stay valid for the whole
// run.
std::string_view task_status_text(TaskStatus v) { return kTaskStatusNames[static_cast<int>(v)]; }
std::string_view task_kind_text(TaskKind v) { return kTaskKindNames[static_cast<int>(v)]; }
std::string_view schedule_kind_text(ScheduleKind v) { return kScheduleNames[static_cast<int>(v)]; }
std::string_view condition_kind_text(ConditionKind v) { return kConditionNames[static_cast<int>(v)]; }
std::string_view prompt_delivery_text(PromptDelivery v) { return kPromptDeliveryNames[static_cast<int>(v)]; }
std::string_view execution_status_text(ExecutionStatus v) { return kExecutionStatusNames[static_cast<int>(v)]; }
std::string_view execution_trigger_text(ExecutionTrigger v) { return kExecutionTriggerNames[static_cast<int>(v)]; }

// Defined by what is not finished, so "skipped" and "launched" count as finished, and so would a
// newly added status.
bool is_finished_status(ExecutionStatus s) { return s != ExecutionStatus::kPending && s != ExecutionStatus::kRunning; }

std::optional<ScheduledTask> read_scheduled_task(const Json& value, std::string* error, ReadMode mode) {
  return guarded<ScheduledTask>(error, [&] { return parse_task(value, mode); });
}
std::optional<Schedule> read_schedule(const Json& value, std::string* error, ReadMode mode) {
  return guarded<Schedule>(error, [&] { return parse_schedule(value, mode); });
}
std::optional<Condition> read_condition(const Json& value, std::string* error, ReadMode mode) {
  return guarded<Condition>(error, [&] { return parse_condition(value, mode); });
}
// The mode has no effect here, as in the shell and skill file readers below, because these records
// hold no variant names.
std::optional<RetryPolicy> read_retry_policy(const Json& value, std::string* error, ReadMode) {
  return guarded<RetryPolicy>(error, [&] { return parse_retry_policy(value); });
}
std::optional<ShellSpec> read_shell_spec(const Json& value, std::string* error, ReadMode) {
  return guarded<ShellSpec>(error, [&] { return parse_shell_spec(value); });
}
std::optional<AgentLaunchSpec> read_agent_launch_spec(const Json& value, std::string* error, ReadMode mode) {
  return guarded<AgentLaunchSpec>(error, [&] { return parse_agent_launch_spec(value, mode); });
}
std::optional<SkillFile> read_skill_file(const Json& value, std::string* error, ReadMode) {
  return guarded<SkillFile>(error, [&] { return parse_skill_file(value); });
}
std::optional<ScheduledExecution> read_scheduled_execution(const Json& value, std::string* error, ReadMode mode) {
  return guarded<ScheduledExecution>(error, [&] { return parse_execution(value, mode); });
}
std::optional<TaskStatus> read_task_status(const Json& value, std::string* error, ReadMode mode) {
  return guarded<TaskStatus>(error, [&] { return read_variant<TaskStatus>(value, kTaskStatusNames, mode); });
}
std::optional<TaskKind> read_task_kind(const Json& value, std::string* error, ReadMode mode) {
  return guarded<TaskKind>(error, [&] { return read_variant<TaskKind>(value, kTaskKindNames, mode); });
}
std::optional<PromptDelivery> read_prompt_delivery(const Json& value, std::string* error, ReadMode mode) {
  return guarded<PromptDelivery>(error,
                                 [&] { return read_variant<PromptDelivery>(value, kPromptDeliveryNames, mode); });
}

// A syntax error and a record error both come back through the same error string. The file mode is
// used, so an unknown variant name is not repeated in the message.
std::optional<ScheduledTask> read_scheduled_task_text(std::string_view text, std::string* error) {
  auto value = parse_json_strict_naming_keys(text, error);
  if (!value) return std::nullopt;
  return read_scheduled_task(*value, error, ReadMode::kFile);
}

std::optional<ScheduledExecution> read_scheduled_execution_text(std::string_view text, std::string* error) {
  auto value = parse_json_strict_naming_keys(text, error);
  if (!value) return std::nullopt;
  return read_scheduled_execution(*value, error, ReadMode::kFile);
}

std::optional<std::vector<ScheduledTask>> read_tasks_document(std::string_view text, std::string* error) {
  return read_document<ScheduledTask>(text, "tasks", error,
                                      [](const Json& v) { return parse_task(v, ReadMode::kFile); });
}

std::optional<std::vector<ScheduledExecution>> read_executions_document(std::string_view text, std::string* error) {
  return read_document<ScheduledExecution>(text, "executions", error,
                                           [](const Json& v) { return parse_execution(v, ReadMode::kFile); });
}

// The tree form of a task, with the keys that parse_task reads. Optional parts are written as null
// and not left out, so each task has the same members.
OrderedJson scheduled_task_to_file_json(const ScheduledTask& t) {
  OrderedJson out = OrderedJson::object();
  out["id"] = t.id;
  out["name"] = t.name;
  out["status"] = task_status_text(t.status);
  out["kind"] = task_kind_text(t.kind);
  out["repositoryPath"] = t.repository_path;
  out["schedule"] = schedule_file_json(t.schedule);
  out["timezone"] = optional_text_json(t.timezone);
  out["maxConcurrency"] = t.max_concurrency;
  OrderedJson retry = OrderedJson::object();
  retry["maxRetries"] = t.retry_policy.max_retries;
  retry["initialDelaySeconds"] = t.retry_policy.initial_delay_seconds;
  retry["backoffMultiplier"] = t.retry_policy.backoff_multiplier;
  retry["maxDelaySeconds"] = t.retry_policy.max_delay_seconds;
  out["retryPolicy"] = std::move(retry);
  out["condition"] = condition_file_json(t.condition);
  if (t.shell) {
    OrderedJson shell = OrderedJson::object();
    shell["command"] = t.shell->command;
    shell["workingDirectory"] = optional_text_json(t.shell->working_directory);
    shell["environment"] = text_map_json(t.shell->environment);
    shell["shell"] = optional_text_json(t.shell->shell);
    out["shell"] = std::move(shell);
  } else {
    out["shell"] = nullptr;
  }
  out["agent"] = t.agent ? agent_launch_file_json(*t.agent) : OrderedJson(nullptr);
  out["appTaskJSON"] = t.app_task_json ? OrderedJson(*t.app_task_json) : OrderedJson(nullptr);
  out["nextRunAt"] = optional_instant_json(t.next_run_at);
  out["lastRunAt"] = optional_instant_json(t.last_run_at);
  out["createdAt"] = optional_instant_json(t.created_at);
  out["updatedAt"] = optional_instant_json(t.updated_at);
  return out;
}

// The tree form of an execution, also used for scheduled_execution_to_json. The executions
// document does not pass through it but through write_execution_text, so a new member has to be
// added in both.
OrderedJson scheduled_execution_to_file_json(const ScheduledExecution& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.id;
  out["taskId"] = e.task_id;
  out["status"] = execution_status_text(e.status);
  out["trigger"] = execution_trigger_text(e.trigger);
  out["attempt"] = e.attempt;
  out["scheduledFor"] = format_timestamp(e.scheduled_for);
  out["startedAt"] = optional_instant_json(e.started_at);
  out["finishedAt"] = optional_instant_json(e.finished_at);
  out["exitCode"] = e.exit_code ? OrderedJson(*e.exit_code) : OrderedJson(nullptr);
  out["errorMessage"] = optional_text_json(e.error_message);
  out["outputLogPath"] = optional_text_json(e.output_log_path);
  out["agent"] = e.agent ? agent_info_file_json(*e.agent) : OrderedJson(nullptr);
  return out;
}

std::string write_tasks_document(const std::vector<ScheduledTask>& tasks) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  OrderedJson list = OrderedJson::array();
  for (const ScheduledTask& t : tasks) list.push_back(scheduled_task_to_file_json(t));
  doc["tasks"] = std::move(list);
  return pretty_document(doc);
}

std::string write_executions_document(const std::vector<ScheduledExecution>& executions) {
  // A finished shell run takes some 470 bytes; agent runs more.
  DocumentText out(512 * executions.size() + 64);
  // The empty list has its own literal, since the tree writer prints [] on one line, while the
  // general path below would put a line break between the brackets.
  if (executions.empty()) {
    out.raw("{\n  \"version\": 1,\n  \"executions\": []\n}\n");
    return std::move(out).take();
  }
  out.raw("{\n  \"version\": 1,\n  \"executions\": [");
  for (size_t i = 0; i < executions.size(); ++i) {
    // The two literals differ in length, so the conditional yields a plain pointer and the
    // string_view overload of raw is the one called.
    out.raw(i ? ",\n    " : "\n    ");
    write_execution_text(out, executions[i]);
  }
  out.raw("\n  ]\n}\n");
  return std::move(out).take();
}

namespace {

// Equal values that the tree writer could still print differently (1 and
// 1.0, 0.0 and -0.0) count as different here.
bool same_json_text(const Json& a, const Json& b) {
  // Signed and unsigned integers are different types here, so equal numbers stored in the two ways
  // count as different. That errs on the careful side: the cost is a rewrite, never a stale text.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Walks both objects in step, which works because the sizes were compared first; the second
      // iterator has no end check. A difference in member order also counts as a difference.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json_text(x.value(), y.value())) return false;
      }
      return true;
    }
    case Json::value_t::array:
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json_text);
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Compares the bytes because == calls 0.0 and -0.0 equal, although they are written as 0.0 and
// -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Tells whether two tasks would give the same text. The plain comparison comes first as the cheap
// way out, and then the places where equal numbers may print differently are checked: the retry
// delays and factor, and the free-form JSON. The last step reads b's JSON after testing only a's,
// relying on a == b to mean that both have one or neither has.
bool same_task_text(const ScheduledTask& a, const ScheduledTask& b) {
  if (!(a == b)) return false;
  const RetryPolicy &x = a.retry_policy, &y = b.retry_policy;
  if (!same_bits(x.initial_delay_seconds, y.initial_delay_seconds) ||
      !same_bits(x.backoff_multiplier, y.backoff_multiplier) || !same_bits(x.max_delay_seconds, y.max_delay_seconds)) {
    return false;
  }
  return !a.app_task_json || same_json_text(*a.app_task_json, *b.app_task_json);
}

// Renders one execution alone, to be kept in an Entry and later joined by compose.
std::string execution_text(const ScheduledExecution& e) {
  DocumentText out(512);
  write_execution_text(out, e);
  return std::move(out).take();
}

}  // namespace

// Returns the stored text when the tasks would print the same as last time, and rebuilds the whole
// document otherwise. The reference is to a member, so the next call that rebuilds the text
// changes what the caller sees.
const std::string& TasksDocumentWriter::write(const std::vector<ScheduledTask>& tasks) {
  if (valid_ && tasks.size() == tasks_.size() && std::equal(tasks.begin(), tasks.end(), tasks_.begin(), same_task_text)) {
    return text_;
  }
  std::string text = write_tasks_document(tasks);
  // The generation moves on only if the bytes differ, or if there was no valid text before. It is
  // compared before text_ is replaced, since the old text is needed for it.
  if (!valid_ || text != text_) ++generation_;
  text_ = std::move(text);
  tasks_ = tasks;
  valid_ = true;
  return text_;
}

// Puts the entries in the order of the executions and moves the stored texts along, so that a
// moved record need not be rendered again. A matched entry may still hold an older record, which
// the caller has to refresh; an entry made new here is already current.
void ExecutionsDocumentWriter::align(const std::vector<ScheduledExecution>& executions) {
  std::vector<Entry> last = std::move(entries_);
  entries_.clear();
  entries_.reserve(executions.size());
  std::vector<bool> taken(last.size(), false);
  std::unordered_map<std::string, size_t> by_id;  // built only when needed
  bool indexed = false;
  size_t next = 0;
  // The last call's entry for this id: looked for after the previous one
  // found, then by id.
  auto find_last = [&](const std::string& id) -> Entry* {
    // Records mostly keep their relative order, so a short look ahead finds them without the map.
    // With last ids A B C D and new order C A B D, C is found at 2; A is not found after it, so
    // the map is built and gives 0; B and D are then found by looking ahead.
    constexpr size_t kLookAhead = 8;
    for (size_t k = next; k < last.size() && k < next + kLookAhead; ++k) {
      // The taken mark is tested before the id, because a taken entry has been moved from and its
      // id can no longer be relied on.
      if (!taken[k] && last[k].record.id == id) {
        next = k + 1;
        return &last[k];
      }
    }
    if (!indexed) {
      for (size_t k = 0; k < last.size(); ++k) {
        // With a repeated id, emplace keeps the first position. Once that one is taken, the map
        // offers no other, and the record is rendered as a new entry.
        if (!taken[k]) by_id.emplace(last[k].record.id, k);
      }
      indexed = true;
    }
    auto it = by_id.find(id);
    if (it == by_id.end() || taken[it->second]) return nullptr;
    next = it->second + 1;
    return &last[it->second];
  };
  for (const ScheduledExecution& e : executions) {
    if (Entry* found = find_last(e.id)) {
      taken[static_cast<size_t>(found - last.data())] = true;
      entries_.push_back(std::move(*found));
    } else {
      entries_.push_back(Entry{e, execution_text(e)});
    }
  }
}

// Brings one entry up to date and lowers dirty to k if its text differs. Rendering is skipped when
// the record is equal. Above dirty the texts are not compared, since that part of the document is
// put together again anyway.
void ExecutionsDocumentWriter::refresh(const std::vector<ScheduledExecution>& executions, size_t k, size_t& dirty) {
  Entry& entry = entries_[k];
  if (entry.record == executions[k]) return;
  entry.record = executions[k];
  std::string text = execution_text(executions[k]);
  if (k < dirty && text != entry.text) dirty = k;  // not every change shows in the text
  entry.text = std::move(text);
}

// The quick way for a caller that knows which records changed. Entries not named in changed are
// kept as they are without a comparison, so leaving out a changed index keeps its old text.
// Records added at the end need not be named.
const std::string& ExecutionsDocumentWriter::write_changed(const std::vector<ScheduledExecution>& executions,
                                                           const std::vector<size_t>& changed) {
  const size_t count = executions.size();
  const size_t last_count = entries_.size();
  // The quick way needs a text from an earlier call, with a start for each entry and one for the
  // tail, and a list that did not shrink. Otherwise the full comparison in write does the work.
  if (!valid_ || last_count == 0 || count < last_count || starts_.size() != last_count + 1) return write(executions);
  // All the ids are checked before anything is refreshed, so write starts from untouched entries
  // if one does not fit. A different id at a place means the order changed.
  for (size_t k : changed) {
    if (k < last_count && entries_[k].record.id != executions[k].id) return write(executions);
  }
  size_t dirty = last_count;
  for (size_t k : changed) {
    // Places past the old end are skipped, because the loop below renders all the added records.
    if (k < last_count) refresh(executions, k, dirty);
  }
  for (size_t k = last_count; k < count; ++k) entries_.push_back(Entry{executions[k], execution_text(executions[k])});
  return compose(count, last_count, dirty);
}

const std::string& ExecutionsDocumentWriter::write(const std::vector<ScheduledExecution>& executions) {
  const size_t count = executions.size();
  // Taken before the entries change, since compose needs the old count to know whether starts_
  // still describes the stored text.
  const size_t last_count = valid_ ? entries_.size() : 0;
  if (!valid_) entries_.clear();
  // The first entry whose part of the text is not the last call's.
  size_t dirty = std::min(last_count, count);
  // Binds the list and dirty for the member function of the same name; the explicit this is what
  // keeps it from naming itself.
  auto refresh = [&](size_t k) { this->refresh(executions, k, dirty); };

  // Records appended at the end and a few that left are followed in place;
  // any other change of order puts every entry in its new place. Entries
  // found in place are brought up to date at once, while their records are
  // at hand.
  constexpr size_t kMaxRemovedInPlace = 4;
  size_t removed = 0, i = 0;
  bool moved = false;
  for (; i < count && i < entries_.size(); ++i) {
    if (entries_[i].record.id == executions[i].id) {
      refresh(i);
      continue;
    }
    dirty = std::min(dirty, i);
    if (removed < kMaxRemovedInPlace && i + 1 < entries_.size() && entries_[i + 1].record.id == executions[i].id) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
      continue;
    }
    moved = true;
    break;
  }
  if (moved) {
    // Reuses the texts of records that are still in the list but at another place; dirty is
    // already no higher than the place where the order first differed.
    align(executions);
    for (size_t k = i; k < count; ++k) refresh(k);
  } else {
    // Handles a list that became shorter at its end, where the surplus entries are dropped.
    if (entries_.size() > count) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(count), entries_.end());
    // With three known entries and five executions, i stops at 3, the last two are rendered and
    // added, and dirty stays at 3, so compose keeps the text of the first three.
    for (; i < count; ++i) entries_.push_back(Entry{executions[i], execution_text(executions[i])});
  }
  return compose(count, last_count, dirty);
}

// Rebuilds text_ from entry dirty on and keeps what stands before it. With three entries and dirty
// at 2, the text is cut at starts_[2], and entry 2 and the tail are added again. The entries must
// already be in their final order, with count of them present.
const std::string& ExecutionsDocumentWriter::compose(size_t count, size_t last_count, size_t dirty) {
  // These pieces must give the same bytes as the literals in write_executions_document, which
  // writes the same document in one go.
  constexpr std::string_view kEmpty = "{\n  \"version\": 1,\n  \"executions\": []\n}\n";
  constexpr std::string_view kHead = "{\n  \"version\": 1,\n  \"executions\": [", kFirst = "\n    ",
                             kBetween = ",\n    ", kTail = "\n  ]\n}\n";
  // Worked out before valid_ is set to true below, because it has to describe the state the last
  // call left.
  const bool patchable = valid_ && last_count > 0 && starts_.size() == last_count + 1;
  // No text differs and the count is the same, so the stored text stands and the generation does
  // not move. Comparing the counts is needed too: after records were dropped from the end, dirty
  // equals count although the text must change.
  if (valid_ && dirty == count && last_count == count) return text_;
  valid_ = true;
  ++generation_;
  if (count == 0) {
    text_.assign(kEmpty);
    starts_.clear();
    return text_;
  }
  // The text before the first changed entry stays; the rest is put back
  // from the entries' texts.
  if (patchable && dirty > 0) {
    // A start marks the separator in front of an entry, so the cut leaves the text ending right
    // after the previous entry. When records were only added, dirty is the old count, and its
    // start is that of the tail, which is thereby removed.
    text_.resize(starts_[dirty]);
    starts_.resize(dirty);
  } else {
    dirty = 0;
    text_.assign(kHead);
    starts_.clear();
  }
  for (size_t k = dirty; k < count; ++k) {
    starts_.push_back(text_.size());
    text_ += k ? kBetween : kFirst;
    text_ += entries_[k].text;
  }
  // The extra last start marks the tail, which is why starts_ has one element more than there are
  // entries.
  starts_.push_back(text_.size());
  text_ += kTail;
  return text_;
}

// Converts the file form to the plain Json type, so this and the two functions below use the same
// member names as the store.
Json write_condition_json(const Condition& c) { return Json(condition_file_json(c)); }

Json execution_agent_info_to_json(const ExecutionAgentInfo& info) { return Json(agent_info_file_json(info)); }

Json scheduled_execution_to_json(const ScheduledExecution& e) { return Json(scheduled_execution_to_file_json(e)); }

}  // namespace qm::scheduled_tasks
