// act, click, type, key, scroll and drag: a batch of input actions, each
// with its delivery mode, logged, then run in order within the batch budget.
#include <chrono>

#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/native_action.h"
#include "computer_host/native/native_session.h"
#include "computer_host/native/native_windows.h"
#include "computer_host/rfb/input.h"
#include "computer_host/verbs.h"

namespace qm::computer {

namespace {

// The refusal text in run_input_verb spells this number out, so the two have to change together.
constexpr size_t kMaxBatchActions = 32;
// Looked at only between actions: a running action is not interrupted, so a batch can last longer
// than this by the length of its last action.
constexpr auto kBatchBudget = std::chrono::seconds(20);
constexpr uint64_t kDefaultScrollAmount = 3;
constexpr const char* kMissingArgument = "Missing action argument";

using Batch = std::variant<Json, std::string>;  // the actions (a JSON array) or the error text

std::variant<Json, std::string> argv_coordinate(const std::vector<std::string>& words, size_t index) {
  auto value = read_argv_coordinate(words, index);
  if (auto* e = std::get_if<std::string>(&value)) return *e;
  return Json(std::get<uint64_t>(value));
}

// Builds {type, fields[0]: word, ...} from coordinate words starting at `first`.
Batch coordinate_action(Json action, const std::vector<std::string>& words, size_t first,
                        std::initializer_list<const char*> fields) {
  // For a click the words "10 20" and the fields x, y give [{type: click, x: 10, y: 20}]. The
  // first missing or malformed word ends the build with its error, and words beyond the last field
  // are not read.
  size_t index = first;
  for (const char* field : fields) {
    auto value = argv_coordinate(words, index++);
    if (auto* e = std::get_if<std::string>(&value)) return *e;
    action[field] = std::get<Json>(std::move(value));
  }
  return Json::array({std::move(action)});
}

Batch build_act(const VerbCall& call) {
  const auto& words = call.command.positional;
  if (words.empty()) return std::string(kMissingArgument);
  std::string error;
  auto parsed = parse_json_strict(words[0], &error);
  if (!parsed) return error;
  // An array passes through unchanged and any other value becomes a batch of one. The shape is
  // checked later in run_input_verb, so the word 5 becomes [5] here and is refused there as not
  // being an object.
  if (parsed->is_array()) return std::move(*parsed);
  return Json::array({std::move(*parsed)});
}

Batch build_click(const VerbCall& call) {
  const Json& options = call.command.options;
  // A count that json_u64 does not yield becomes 1, while 0 or 4 is refused below.
  const uint64_t count = json_u64(options, "count").value_or(1);
  if (count < 1 || count > 3) return std::string("click count must be 1, 2, or 3");
  Json action = Json::object();
  action["type"] = "click";
  auto batch = coordinate_action(std::move(action), call.command.positional, 0, {"x", "y"});
  if (auto* e = std::get_if<std::string>(&batch)) return *e;
  // coordinate_action succeeded, so the array holds exactly one action and index 0 exists.
  Json& click = std::get<Json>(batch)[0];
  click["button"] = json_string_or(options, "button", "left");
  click["count"] = count;
  return batch;
}

Batch build_type(const VerbCall& call) {
  const auto& words = call.command.positional;
  if (words.empty()) return std::string(kMissingArgument);
  return Json::array({Json{{"type", "type"}, {"text", words[0]}}});
}

Batch build_key(const VerbCall& call) {
  return Json::array({Json{{"type", "hotkey"}, {"keys", call.command.positional}}});
}

Batch build_scroll(const VerbCall& call) {
  const auto& words = call.command.positional;
  if (words.empty()) return std::string(kMissingArgument);
  Json action = Json::object();
  action["type"] = "scroll";
  action["direction"] = words[0];
  auto batch = coordinate_action(std::move(action), words, 1, {"x", "y"});
  if (auto* e = std::get_if<std::string>(&batch)) return *e;
  // The words are direction, x, y, amount: "down 100 200 5" scrolls by 5. Unlike a bad coordinate,
  // a missing or unreadable amount is no error and gives 3.
  std::optional<uint64_t> amount = words.size() > 3 ? parse_unsigned_word(words[3]) : std::nullopt;
  std::get<Json>(batch)[0]["amount"] = amount.value_or(kDefaultScrollAmount);
  return batch;
}

Batch build_drag(const VerbCall& call) {
  return coordinate_action(Json{{"type", "drag"}}, call.command.positional, 0, {"from_x", "from_y", "to_x", "to_y"});
}

// The delivery mode of one action, or the input-mode error.
InputModeChoice resolve_delivery(const VerbCall& call, const Json& action) {
  // The first string found wins: the action's "delivery_mode", its "delivery", then the "delivery"
  // option of the whole command. Values that are not strings are passed over as if absent.
  std::optional<std::string> given;
  for (const char* field : {"delivery_mode", "delivery"}) {
    if (const Json* v = json_member(action, field); v && v->is_string()) {
      given = v->get<std::string>();
      break;
    }
  }
  if (!given) {
    if (const Json* v = json_member(call.command.options, "delivery"); v && v->is_string()) given = v->get<std::string>();
  }
  const Computer& c = call.computer();
  // Only a mode someone asked for goes through choose_input_mode and can be refused; the fallbacks
  // below carry no error.
  if (given) return choose_input_mode(c, *given);
  // The person at the viewer acts like someone at the screen when there is no
  // window to aim at.
  if (call.from_viewer() && !computer_target(c)) return {"foreground", std::nullopt};
  return {effective_input_mode(c), std::nullopt};
}

std::variant<Json, std::string> run_action(Computer& c, const Json& action) {
  const Json* type = json_member(action, "type");
  if (!type || !type->is_string()) return std::string("Action needs type");
  // An RFB session gets the action as it stands. A native session needs it translated first into a
  // tool call aimed at its current target. With neither kind of session, the computer counts as
  // stopped.
  if (auto* rfb = dynamic_cast<RfbBackend*>(c.live.get())) return deliver_vnc_action(rfb->connection(), action);
  NativeSession* native = as_native_session(c.live.get());
  if (!native) return std::string("Computer has stopped");
  // run_input_verb has written this field into each action before calling here.
  const std::string delivery = json_string_or(action, "delivery_mode");
  auto built = build_native_action(type->get<std::string>(), action, native->target, delivery);
  if (auto* e = std::get_if<std::string>(&built)) return *e;
  auto& call = std::get<NativeToolCall>(built);
  auto reply = call_native_tool(*native, call.tool, std::move(call.args));
  if (auto* e = std::get_if<std::string>(&reply)) return describe_refused_action(*e, delivery);
  return std::get<Json>(std::move(reply));
}

// The common path of the six input verbs. Permission, building, the shape of the batch and every
// delivery mode are settled before the first action runs, so a bad mode in action 3 leaves actions
// 1 and 2 unexecuted too.
JsonOutcome run_input_verb(VerbCall& call, Batch (*build)(const VerbCall&)) {
  Computer& c = call.computer();
  if (auto refused = check_computer_input_allowed(c, call.actor, json_u64(call.command.options, "generation"),
                                                  call.now)) {
    return *refused;
  }
  Batch built = build(call);
  if (auto* e = std::get_if<std::string>(&built)) return *e;
  Json& batch = std::get<Json>(built);
  // all_of is true for an empty array, which is why emptiness is tested separately below.
  const bool objects = std::all_of(batch.begin(), batch.end(), [](const Json& a) { return a.is_object(); });
  if (batch.empty() || batch.size() > kMaxBatchActions || !objects) {
    return std::string("act needs 1–32 action objects");
  }
  for (Json& action : batch) {
    auto mode = resolve_delivery(call, action);
    if (mode.error) return *mode.error;
    // Removing the second spelling leaves "delivery_mode" as the one field that the log entry and
    // run_action read.
    action.erase("delivery");
    action["delivery_mode"] = *mode.mode;
  }
  // The intent stays on the computer, so a later batch that brings none is logged with the
  // previous one.
  if (const Json* intent = json_member(call.command.options, "intent"); intent && intent->is_string()) {
    c.intent = cut_intent(intent->get<std::string>());
  }

  const Instant start = call.state.now();
  const char* actor_kind = call.from_viewer() ? "human" : "agent";
  Json results = Json::array();
  for (size_t i = 0; i < batch.size(); ++i) {
    const Json& action = batch[i];
    // At exactly 20 seconds the next action still runs. Stopping here returns an error without the
    // results gathered so far; the finished actions remain in the action log.
    if (call.state.now() - start > kBatchBudget) {
      return std::string(
          "Batch time limit reached. Remaining actions were not executed; observe before continuing.");
    }
    auto x = json_u64(action, "x"), y = json_u64(action, "y");
    // The cursor moves only when both numbers are present. A drag carries from_x and to_x instead,
    // so it leaves the cursor where it was.
    if (x && y) c.cursor = std::pair{*x, *y};
    Json entry = Json::object();
    entry["at"] = unix_time_secs();
    entry["type"] = json_member_or_null(action, "type");
    entry["x"] = json_member_or_null(action, "x");
    entry["y"] = json_member_or_null(action, "y");
    entry["intent"] = c.intent;
    entry["delivery_mode"] = action["delivery_mode"];
    entry["actor"] = actor_kind;
    // Logged before it runs, so a failing action leaves an entry too. The entry therefore says
    // what was attempted, not how it ended, and its type can be null because run_action checks
    // that later.
    append_action_log(c, std::move(entry));
    auto outcome = run_action(c, action);
    if (auto* e = std::get_if<std::string>(&outcome)) {
      (void)take_computer_screenshot(c);
      // Counts from 1 for the reader: a failure at i = 2 is reported as "Action 3". The screenshot
      // before it is best effort, so that its own error does not hide this one.
      return "Action " + std::to_string(i + 1) + " failed: " + *e +
             ". Remaining actions were not executed; observe before retrying.";
    }
    results.push_back(std::get<Json>(std::move(outcome)));
  }
  // One screenshot serves the whole batch. If it fails, the verb returns an error although all the
  // actions have run.
  if (auto failed = take_computer_screenshot(c)) return *failed;
  Json status = computer_status_json(c, call.state.now());
  status["results"] = std::move(results);
  return status;
}

}  // namespace

// An index past the end is reported as missing, while a word such as "-5" is reported as
// malformed.
std::variant<uint64_t, std::string> read_argv_coordinate(const std::vector<std::string>& words, size_t index) {
  if (index >= words.size()) return std::string(kMissingArgument);
  auto value = parse_unsigned_word(words[index]);
  if (!value) return std::string("Coordinate must be a nonnegative integer");
  return *value;
}

// Each verb supplies only its builder; limits, logging and the closing screenshot come from
// run_input_verb.
JsonOutcome verb_act(VerbCall& call) { return run_input_verb(call, build_act); }
JsonOutcome verb_click(VerbCall& call) { return run_input_verb(call, build_click); }
JsonOutcome verb_type(VerbCall& call) { return run_input_verb(call, build_type); }
JsonOutcome verb_key(VerbCall& call) { return run_input_verb(call, build_key); }
JsonOutcome verb_scroll(VerbCall& call) { return run_input_verb(call, build_scroll); }
JsonOutcome verb_drag(VerbCall& call) { return run_input_verb(call, build_drag); }

}  // namespace qm::computer
