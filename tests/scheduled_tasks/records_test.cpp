/*
 * Pins the text forms of timestamps, tasks, schedules, executions and the two store documents.
 * Readers are driven by tables that pair an input with an expected result or with a piece of the
 * error, and records are written and read back to show that nothing is lost. The full executions
 * writer is then held to the JSON library's own dump, and the writers that keep state between
 * calls are held to the full writers after each change. A change of format therefore has to agree
 * in the readers, the tree form and both kinds of writer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/records.h"

namespace qm::scheduled_tasks {
namespace {

// For text known to be valid JSON only, as the result is used unchecked. Tests of malformed text
// or repeated keys hand the raw text to the text and document readers instead.
Json parse(const std::string& text) { return *parse_json_strict(text); }

// The extra text goes in right after the last member, so it has to start with a comma, as in
// ,"status":null. With nothing extra this is the smallest task that reads.
std::string task_with(const std::string& extra) {
  return R"({"id":"t1","name":"Nightly","repositoryPath":"/repo","schedule":{"type":"interval","seconds":120})" +
         extra + "}";
}

// Reading turns an offset into UTC and writing drops trailing zeros of the fraction: 00:30 at
// -05:30 becomes 06:00Z, and .500000000 becomes .5. The range ends are inclusive:
// 9999-12-30T22:00:00Z reads and one second more fails, with a matching pair at year -9999.
// Midnight opening year 0 at +01:00 falls in year -1, which is written with a sign and six digits.
TEST(Instants, WrittenAndReadForms) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: the read fails
  } cases[] = {
      {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00.25Z", "2025-03-01T09:30:00.25Z"},
      {"2025-06-01T12:00:00.500000000+00:00", "2025-06-01T12:00:00.5Z"},
      {"2025-06-01T12:00:00.000Z", "2025-06-01T12:00:00Z"},
      {"2025-06-01T12:00:00.123456789Z", "2025-06-01T12:00:00.123456789Z"},
      {"2025-06-01T12:00:00.000000001Z", "2025-06-01T12:00:00.000000001Z"},
      {"2025-01-01T10:00:00+02:00", "2025-01-01T08:00:00Z"},
      {"2025-01-01T00:30:00-05:30", "2025-01-01T06:00:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"0000-01-01T00:00:00+01:00", "-000001-12-31T23:00:00Z"},
      {"-000001-12-31T23:00:00Z", "-000001-12-31T23:00:00Z"},
      {"-009999-01-02T01:59:59Z", "-009999-01-02T01:59:59Z"},
      {"9999-12-30T22:00:00Z", "9999-12-30T22:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"9999-12-30T22:00:01Z", nullptr},  // past the range's end
      {"-009999-01-02T01:59:58Z", nullptr},
      {"2025-01-01T00:00:00", nullptr},  // no offset
      {" 2025-01-01T00:00:00Z", nullptr},
      {"2025-01-01T00:00:00Z ", nullptr},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-01-01T24:00:00Z", nullptr},
      {"2025-01-01T00:00:00.1234567890Z", nullptr},  // ten fraction digits
      {"2025-01-01T00:00:00.Z", nullptr},
      {"2025-01-01T00:00:00+2:00", nullptr},
      {"2025-1-01T00:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    auto t = read_timestamp(c.text, &error);
    if (c.written) {
      ASSERT_TRUE(t) << c.text << ": " << error;
      EXPECT_EQ(format_timestamp(*t), c.written) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text;
      EXPECT_FALSE(error.empty());
    }
  }
  // Texts written one after another on different days and on the same day.
  const Instant a = *read_timestamp("2025-06-01T12:00:00Z"), b = *read_timestamp("-000001-12-31T23:00:00.5Z");
  // The first three calls jump between two far-apart days and the last stays on the day before it,
  // so a date carried over wrongly from one call to the next would show.
  EXPECT_EQ(format_timestamp(a) + format_timestamp(b) + format_timestamp(a) + format_timestamp(Instant{a.seconds + 1, 0}),
            "2025-06-01T12:00:00Z-000001-12-31T23:00:00.5Z2025-06-01T12:00:00Z2025-06-01T12:00:01Z");
  // One second past the end is refused. The sum with INT64_MAX would overflow a signed 64-bit
  // count, so the limit has to be tested without computing it. In the last case the 5 nanoseconds
  // pass through unchanged.
  EXPECT_FALSE(add_seconds(Instant{kMaxInstantSeconds, 0}, 1));
  EXPECT_FALSE(add_seconds(Instant{INT64_MAX, 0}, 1));
  EXPECT_EQ(add_seconds(Instant{0, 5}, 60), (Instant{60, 5}));
}

TEST(TaskRecords, MinimalTaskTakesEveryDefaultAndWritesAllSeventeenKeys) {
  std::string error;
  auto task = read_scheduled_task(parse(task_with("")), &error);
  ASSERT_TRUE(task) << error;
  EXPECT_EQ(task->status, TaskStatus::kActive);
  EXPECT_EQ(task->kind, TaskKind::kShell);
  EXPECT_FALSE(task->timezone);
  EXPECT_EQ(task->max_concurrency, 1u);
  EXPECT_EQ(task->retry_policy, RetryPolicy{});
  EXPECT_EQ(task->retry_policy.initial_delay_seconds, 60);
  EXPECT_EQ(task->condition.kind, ConditionKind::kNone);
  EXPECT_FALSE(task->shell || task->agent || task->app_task_json || task->next_run_at || task->created_at);

  // The whole text is compared, which fixes the key order, the indent, the closing newline and
  // null for unset members. Number types show as well: the interval's seconds stay an integer,
  // while the delays are written as 60.0 and 3600.0.
  const std::string written = write_tasks_document({*task});
  EXPECT_EQ(written, R"({
  "version": 1,
  "tasks": [
    {
      "id": "t1",
      "name": "Nightly",
      "status": "active",
      "kind": "shell",
      "repositoryPath": "/repo",
      "schedule": {
        "type": "interval",
        "seconds": 120
      },
      "timezone": null,
      "maxConcurrency": 1,
      "retryPolicy": {
        "maxRetries": 0,
        "initialDelaySeconds": 60.0,
        "backoffMultiplier": 2.0,
        "maxDelaySeconds": 3600.0
      },
      "condition": {
        "type": "none"
      },
      "shell": null,
      "agent": null,
      "appTaskJSON": null,
      "nextRunAt": null,
      "lastRunAt": null,
      "createdAt": null,
      "updatedAt": null
    }
  ]
}
)");
  // The written form reads back to the same record.
  auto again = read_tasks_document(written, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->at(0), *task);
}

// Missing and null differ: a task without retryPolicy takes the defaults, but null for it is an
// error. maxConcurrency stops at 4294967295, which is 2^32 - 1. A task may also be given as an
// array in field order: six elements reach schedule and the rest default, four leave out the
// fifth, repositoryPath, and eighteen are one more than the seventeen fields. Unknown keys are
// passed over.
TEST(TaskRecords, ReadRulesTable) {
  struct Case {
    std::string json;
    const char* error_part;  // nullptr: reads
  } cases[] = {
      {R"({"id":"t","name":"n","repositoryPath":"/r"})", "missing field `schedule`"},
      {R"({"name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}})", "missing field `id`"},
      {R"({"id":"t","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}})", "missing field `name`"},
      {R"({"id":"t","name":"n","schedule":{"type":"interval","seconds":60}})", "missing field `repositoryPath`"},
      {task_with(R"(,"retryPolicy":{})"), nullptr},
      {task_with(R"(,"retryPolicy":null)"), "invalid type: null"},
      {task_with(R"(,"maxConcurrency":null)"), "invalid type: null"},
      {task_with(R"(,"maxConcurrency":-1)"), "out of range"},
      {task_with(R"(,"maxConcurrency":2.5)"), "floating point"},
      {task_with(R"(,"maxConcurrency":4294967296)"), "out of range"},
      {task_with(R"(,"maxConcurrency":4294967295)"), nullptr},
      {task_with(R"(,"nextRunAt":"")"), nullptr},
      {task_with(R"(,"nextRunAt":"   ")"), nullptr},
      {task_with(R"(,"nextRunAt":"2025-01-01T00:00:00")"), "offset"},
      {task_with(R"(,"nextRunAt":" 2025-01-01T00:00:00Z")"), "invalid timestamp"},
      {task_with(R"(,"nextRunAt":5)"), "invalid type"},
      {task_with(R"(,"agent":{"promptFlag":"--prompt"})"), "invalid type: string"},
      {task_with(R"(,"agent":{"promptFlag":["--prompt"]})"), nullptr},
      {task_with(R"(,"condition":{"type":"all"})"), "missing field `conditions`"},
      {task_with(R"(,"condition":{"type":"all","conditions":[]})"), nullptr},
      {task_with(R"(,"condition":{"type":"any","conditions":[{"type":"fileExists"}]})"), "missing field `path`"},
      {task_with(R"(,"condition":{"branch":"main"})"), "missing field `type`"},
      {task_with(R"(,"status":"sleeping")"), "unknown variant `sleeping`"},
      {task_with(R"(,"status":null)"), "invalid type: null"},
      {task_with(R"(,"retryPolicy":{"maxDelaySeconds":5})"), nullptr},
      {task_with(R"(,"retryPolicy":[1,2,3,4,5])"), "invalid length 5"},
      {task_with(R"(,"retryPolicy":[3,10])"), nullptr},
      {task_with(R"(,"shell":{"environment":{"A":1}})"), "invalid type: integer"},
      {task_with(R"(,"agent":{"skillFiles":[{"executable":"yes"}]})"), "invalid type: string"},
      {task_with(R"(,"extra":{"anything":[1,2]},"condition":{"type":"none","x":1})"), nullptr},
      {R"(["t","n","active","shell","/r",{"type":"interval","seconds":60}])", nullptr},
      {R"(["t","n","active","shell"])", "missing field `repositoryPath`"},
      {R"(["t","n","active","shell","/r",{"type":"interval","seconds":60},null,1,{},{"type":"none"},null,null,null,null,null,null,null,null])",
       "invalid length 18"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto task = read_scheduled_task(parse(c.json), &error);
    if (!c.error_part) {
      EXPECT_TRUE(task) << c.json << ": " << error;
    } else {
      EXPECT_FALSE(task) << c.json;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " gave: " << error;
    }
  }
}

// Reading checks the shape and whether a number fits its field, not its sense: hours 30 and -1
// read, while 200 is out of range. A blank at fails here, although a blank nextRunAt reads in a
// task, and a schedule cannot be given as an array the way a task can.
TEST(TaskRecords, SchedulesTable) {
  struct Case {
    const char* json;
    const char* error_part;
  } cases[] = {
      {R"({"type":"once","at":"2025-01-01T00:00:00Z"})", nullptr},
      {R"({"type":"once","at":null})", "invalid type: null"},
      {R"({"type":"once","at":"  "})", "invalid timestamp"},
      {R"({"type":"daily","hour":30,"minute":0})", nullptr},
      {R"({"type":"daily","hour":-1,"minute":0})", nullptr},
      {R"({"type":"daily","hour":200,"minute":0})", "out of range"},
      {R"({"type":"daily","hour":9})", "missing field `minute`"},
      {R"({"type":"weekly","hour":9,"minute":0})", "missing field `weekday`"},
      {R"({"type":"monthly","day":31,"hour":0,"minute":0,"junk":true})", nullptr},
      {R"({"type":"cron","expression":"*/15 * * * *"})", nullptr},
      {R"({"type":"interval","seconds":-9223372036854775808})", nullptr},
      {R"({"type":"hourly"})", "unknown variant `hourly`, expected one of `once`, `interval`, `daily`, `weekly`, `monthly`, `cron`"},
      {R"({"seconds":60})", "missing field `type`"},
      {R"(["interval",60])", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto s = read_schedule(parse(c.json), &error);
    if (!c.error_part) {
      EXPECT_TRUE(s) << c.json << ": " << error;
    } else {
      EXPECT_FALSE(s) << c.json;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " gave: " << error;
    }
  }
}

TEST(TaskRecords, FileReadsNameKeysButNeverValues) {
  std::string error;
  // Given as raw text because a parsed JSON object holds a key just once, so the repeat has to be
  // caught during the parse.
  EXPECT_FALSE(read_scheduled_task_text(R"({"id":"a","id":"b"})", &error));
  EXPECT_EQ(error, "duplicate field `id`");
  EXPECT_FALSE(read_tasks_document(
      R"({"version":1,"tasks":[{"id":"t","name":"n","repositoryPath":"/r","schedule":{"type":"secret-command"}}]})",
      &error));
  // The document reader leaves out the offending value and gives its place as tasks[0], whereas
  // reading an already parsed task quotes it, as the sleeping status in the rules table shows.
  EXPECT_EQ(error.find("secret-command"), std::string::npos) << error;
  EXPECT_NE(error.find("unknown variant, expected one of"), std::string::npos) << error;
  EXPECT_NE(error.find("tasks[0]"), std::string::npos) << error;
}

TEST(TaskRecords, AgentAndPayloadsRoundTrip) {
  std::string error;
  auto task = read_scheduled_task(parse(task_with(R"(,"kind":"agentLaunch","timezone":"Europe/Berlin",
      "condition":{"type":"all","conditions":[{"type":"branchEquals","branch":"main"},
        {"type":"any","conditions":[{"type":"envVarEquals","key":"K","value":"V"},{"type":"fileExists","path":"x"}]}]},
      "shell":{"command":"make","environment":{"B":"2","A":"1"}},
      "agent":{"provider":"codex","argv":["codex","exec"],"terminalArgv":["codex"],"stdin":"s",
        "skillFiles":[{"relativePath":"a/SKILL.md","contents":"hi","executable":true}],"fetchBaseBeforeRun":false,
        "promptDelivery":"terminal","promptFlag":["-p"]},
      "appTaskJSON":{"z":[1,2.5,"x"],"a":null},
      "createdAt":"2025-01-01T00:00:00.5+01:00")")),
                                  &error);
  ASSERT_TRUE(task) << error;
  EXPECT_FALSE(task->agent->fetch_base_before_run);
  EXPECT_EQ(task->agent->prompt_delivery, PromptDelivery::kTerminal);
  // Half a second past midnight at +01:00 is 23:00:00.5 of the day before in UTC, so the
  // conversion here crosses a year.
  EXPECT_EQ(format_timestamp(*task->created_at), "2024-12-31T23:00:00.5Z");
  EXPECT_EQ(dump_json(write_condition_json(task->condition)),
            R"({"conditions":[{"branch":"main","type":"branchEquals"},{"conditions":[{"key":"K","type":"envVarEquals","value":"V"},{"path":"x","type":"fileExists"}],"type":"any"}],"type":"all"})");
  const std::string doc = write_tasks_document({*task});
  auto back = read_tasks_document(doc, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->at(0), *task);
  // Comparing the second text as well as the record catches differences that JSON equality lets
  // through, such as 1 and 1.0 in the payload.
  EXPECT_EQ(write_tasks_document(*back), doc);

  auto empty_agent = read_agent_launch_spec(parse("{}"), &error);
  ASSERT_TRUE(empty_agent);
  EXPECT_TRUE(empty_agent->fetch_base_before_run);
  EXPECT_EQ(empty_agent->prompt_delivery, PromptDelivery::kArgument);
}

TEST(ExecutionRecords, ReadRulesAndForms) {
  std::string error;
  auto e = read_scheduled_execution_text(
      R"({"id":"e1","taskId":"t1","status":"completed","trigger":"catchUp","scheduledFor":"2025-01-01T00:00:00Z",
          "exitCode":-3,"agent":{"summary":"done","command":["a","b"],"other":1},"unknown":{}})",
      &error);
  ASSERT_TRUE(e) << error;
  EXPECT_EQ(e->attempt, 1u);
  EXPECT_EQ(e->exit_code, -3);
  EXPECT_EQ(dump_json(scheduled_execution_to_json(*e)),
            R"({"agent":{"baseBranch":null,"branch":null,"command":["a","b"],"executionContextId":null,"historyPath":null,"historyRootPath":null,"launchId":null,"provider":null,"providerHomePath":null,"providerSessionId":null,"providerSettingsPath":null,"repositoryPath":null,"runId":null,"sessionLogPath":null,"summary":"done","terminalId":null,"worktreePath":null},"attempt":1,"errorMessage":null,"exitCode":-3,"finishedAt":null,"id":"e1","outputLogPath":null,"scheduledFor":"2025-01-01T00:00:00Z","startedAt":null,"status":"completed","taskId":"t1","trigger":"catchUp"})");
  // rfind with position 0 can match only at the very start, which makes this a prefix test: the
  // file form keeps id, taskId, status in that order instead of sorting the keys.
  EXPECT_EQ(dump_json(scheduled_execution_to_file_json(*e)).rfind(R"({"id":"e1","taskId":"t1","status":"completed")", 0), 0u);

  struct Case {
    const char* json;
    const char* error_part;
  } cases[] = {
      {R"({"id":"e","taskId":"t","status":"pending","trigger":"manual"})", "missing field `scheduledFor`"},
      {R"({"id":"e","taskId":"t","status":"done","trigger":"manual","scheduledFor":"2025-01-01T00:00:00Z"})",
       "unknown variant"},
      {R"({"id":"e","taskId":"t","status":"pending","trigger":"manual","scheduledFor":"2025-01-01T00:00:00Z","exitCode":2147483648})",
       "out of range"},
      {R"({"id":"e","taskId":"t","status":"pending","trigger":"manual","scheduledFor":"2025-01-01T00:00:00Z","agent":{"runId":"a","runId":"b"}})",
       "duplicate field `runId`"},
      {R"(["e","t","running","retry",4,"2025-01-01T00:00:00Z"])", nullptr},
  };
  // Reads raw text so that the repeated runId inside agent can be seen. The exit code limit is
  // that of a signed 32-bit number, 2147483648 being 2^31, and the array form needs elements only
  // up to scheduledFor.
  for (const Case& c : cases) {
    auto r = read_scheduled_execution_text(c.json, &error);
    if (!c.error_part) {
      EXPECT_TRUE(r) << c.json << ": " << error;
    } else {
      EXPECT_FALSE(r) << c.json;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " gave: " << error;
    }
  }
}

// The version must be there and be a number, yet 7 reads as well as 1, so the reader does not
// insist on the version that the writers put down. tasks may be left out, giving an empty list,
// but may not be a map. The array form is the version, then the list, and text after the closing
// brace fails with its byte position.
TEST(StoreDocuments, VersionAndListRules) {
  struct Case {
    const char* text;
    int tasks;  // -1: the read fails
    const char* error_part;
  } cases[] = {
      {"{}", -1, "missing field `version`"},
      {R"({"version":7,"tasks":[]})", 0, nullptr},
      {R"({"version":1})", 0, nullptr},
      {R"({"version":"1"})", -1, "invalid type"},
      {R"({"version":1,"tasks":{}})", -1, "invalid type: map"},
      {R"([1,[{"id":"t","name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}}]])", 1, nullptr},
      {R"({"version":1,"version":1})", -1, "duplicate field `version`"},
      {R"({"version":1} x)", -1, "at byte"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto list = read_tasks_document(c.text, &error);
    if (c.tasks >= 0) {
      ASSERT_TRUE(list) << c.text << ": " << error;
      EXPECT_EQ(static_cast<int>(list->size()), c.tasks);
    } else {
      EXPECT_FALSE(list) << c.text;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " gave: " << error;
    }
  }
  EXPECT_EQ(write_executions_document({}), "{\n  \"version\": 1,\n  \"executions\": []\n}\n");
}

TEST(StoreDocuments, ExecutionsAreWrittenInTheTreeWritersFormAndReadBackWhole) {
  std::vector<ScheduledExecution> executions(3);
  executions[0].id = "plain";
  executions[0].task_id = "t1";
  executions[0].scheduled_for = Instant{1765000000, 120000000};
  ScheduledExecution& tricky = executions[1];
  tricky.id = "quote\" back\\slash";
  tricky.task_id = "tab\tnew\nline\x01 \xc3\xa9 \xf0\x9f\x98\x80";
  tricky.status = ExecutionStatus::kFailed;
  tricky.attempt = 3;
  tricky.started_at = Instant{1765000001, 0};
  tricky.finished_at = Instant{1765000002, 999999999};
  tricky.exit_code = -9;
  // Set but empty, which must read back as an empty string and not as unset; the empty command
  // list of the third record makes the same point.
  tricky.error_message = "";
  tricky.output_log_path = "/logs/a b.log";
  tricky.agent = ExecutionAgentInfo{};
  tricky.agent->terminal_id = "term-1";
  tricky.agent->command = std::vector<std::string>{"codex", "--flag=\"x\"", ""};
  executions[2].id = "empty-command";
  executions[2].agent = ExecutionAgentInfo{};
  executions[2].agent->command = std::vector<std::string>{};

  const std::string text = write_executions_document(executions);
  auto tree = parse_ordered_json_strict(text);
  ASSERT_TRUE(tree) << text;
  // Parsing the text and dumping the tree must give the same bytes back. This proves the layout
  // and escapes only; that the values are right is left to the comparison of records below.
  EXPECT_EQ(tree->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", text);
  std::string error;
  auto read = read_executions_document(text, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(*read, executions);

  // Every byte value at every place of the writer's eight-byte steps, and
  // invalid UTF-8, give the tree writer's text.
  std::vector<ScheduledExecution> bytes;
  // Gives 256 times 10, or 2560, records. Ten letters make one full step of eight and a tail of
  // two, so each byte value is tried in both.
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 10; ++at) {
      ScheduledExecution& e = bytes.emplace_back();
      e.id = "abcdefghij";
      e.id[at] = static_cast<char>(c);
      // 0xe9 opens a three-byte UTF-8 sequence, so at the end of a string it is cut short and
      // invalid; the 0 to 9 letters before it shift where that happens.
      e.task_id = std::string(at, 'x') + "\xe9";
      e.scheduled_for = Instant{static_cast<int64_t>(c) * 86400 * 7 + static_cast<int64_t>(at), 0};
    }
  }
  ScheduledExecution& full = bytes.emplace_back();
  // A different letter in each of the sixteen text members, so that two fields written under each
  // other's names would show.
  full.agent = ExecutionAgentInfo{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
                                  std::vector<std::string>{"one"}};
  const std::string all = write_executions_document(bytes);
  auto all_tree = parse_ordered_json_strict(all);
  ASSERT_TRUE(all_tree);
  EXPECT_EQ(all_tree->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", all);
  std::vector<OrderedJson> one_by_one;
  // Builds the expected document from the records themselves. The round trip above could not
  // notice a value lost before it reached the text, and the records cannot be compared after a
  // read, because invalid bytes are written as the replacement character.
  for (const ScheduledExecution& e : bytes) one_by_one.push_back(scheduled_execution_to_file_json(e));
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["executions"] = one_by_one;
  EXPECT_EQ(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", all);
}

using Step = std::function<void()>;

// Makes each change in turn: the keeping writer's text must then be the full
// writer's, and its generation move exactly when the text changed.
template <typename Writer, typename List, typename FullWriter, size_t N>
void run_writer_steps(Writer& writer, const List& list, FullWriter full, const std::pair<const char*, Step> (&steps)[N]) {
  // Starts empty, which no document is, so the first write has to move the generation.
  std::string last_text;
  uint64_t last_generation = writer.generation();
  for (const auto& [name, change] : steps) {
    change();
    const std::string text = writer.write(list);
    EXPECT_EQ(text, full(list)) << name;
    EXPECT_EQ(writer.generation() != last_generation, text != last_text) << name;
    last_text = text;
    last_generation = writer.generation();
  }
}

// The keeping writers against the full ones over a run of changes: each
// step's text is the full writer's, whatever moved, changed or repeated.
TEST(StoreDocuments, KeepingWritersGiveTheFullWritersBytesAfterEveryChange) {
  ExecutionsDocumentWriter executions_writer;
  std::vector<ScheduledExecution> list;
  auto add = [&](const std::string& id) {
    ScheduledExecution& e = list.emplace_back();
    e.id = id;
    e.task_id = "t" + std::to_string(list.size() % 3);
    e.scheduled_for = Instant{1765000000 + static_cast<int64_t>(list.size()), 0};
  };
  for (int i = 0; i < 40; ++i) add("e" + std::to_string(i));
  // The steps build on one another: each index means the list as the earlier steps left it, and
  // the writer starts from what it kept. Of the two steps on list[1], the first sets a message
  // where there was none and so alters the text; the second swaps 0xfe for 0xff, both written as
  // the replacement character, so text and generation must stay.
  const std::pair<const char*, Step> steps[] = {
      {"first write", [] {}},
      {"unchanged", [] {}},
      {"one starts", [&] {
         list[5].status = ExecutionStatus::kRunning;
         list[5].started_at = Instant{1765000100, 5};
       }},
      {"one appended", [&] { add("appended"); }},
      {"one leaves the middle", [&] { list.erase(list.begin() + 7); }},
      {"a block leaves", [&] { list.erase(list.begin() + 3, list.begin() + 20); }},
      {"reversed", [&] { std::reverse(list.begin(), list.end()); }},
      {"agent record and odd text", [&] {
         list[2].agent = ExecutionAgentInfo{};
         list[2].agent->terminal_id = "term \"1\"";
         list[2].agent->command = std::vector<std::string>{"a", "\xff"};
         list[3].error_message = "line\nbreak \xc3\xa9";
       }},
      {"agent reference cleared", [&] { list[2].agent->terminal_id.reset(); }},
      {"a repeated id", [&] {
         // Two records now share an id and differ in exit code, so kept text looked up by id alone
         // would be wrong for one of them.
         list.push_back(list[4]);
         list.back().exit_code = 3;
       }},
      {"the first of the pair changes", [&] { list[4].attempt = 2; }},
      {"the last leaves", [&] { list.pop_back(); }},
      {"a change the text does not show", [&] { list[1].error_message = "\xfe"; }},
      {"and another", [&] { list[1].error_message = "\xff"; }},
      {"the first changes", [&] { list[0].attempt = 9; }},
      {"emptied", [&] { list.clear(); }},
      {"still empty", [] {}},
      {"refilled", [&] {
         for (int i = 0; i < 5; ++i) add("r" + std::to_string(i));
       }},
  };
  run_writer_steps(executions_writer, list, write_executions_document, steps);

  TasksDocumentWriter tasks_writer;
  std::string error;
  auto task = read_scheduled_task(parse(task_with(R"(,"appTaskJSON":{"n":1,"list":[0.0]})")), &error);
  ASSERT_TRUE(task) << error;
  std::vector<ScheduledTask> tasks{*task, *task};
  tasks[1].id = "t2";
  // 1 and 1.0 compare equal in the JSON library, as do 0.0 and -0.0, yet they print differently. A
  // writer that decided by equality whether a record had changed would keep the old text here.
  const std::pair<const char*, Step> task_steps[] = {
      {"first write", [] {}},
      {"unchanged", [] {}},
      {"next run moves", [&] { tasks[0].next_run_at = Instant{1765000000, 0}; }},
      {"an integer becomes the same float", [&] { (*tasks[1].app_task_json)["n"] = 1.0; }},
      {"zero becomes negative zero", [&] { (*tasks[1].app_task_json)["list"][0] = -0.0; }},
      {"a multiplier's sign of zero", [&] { tasks[0].retry_policy.backoff_multiplier = -0.0; }},
      {"one removed", [&] { tasks.pop_back(); }},
  };
  run_writer_steps(tasks_writer, tasks, write_tasks_document, task_steps);
}

// Told which records changed, the executions writer gives the full writer's
// bytes, and falls back to the full check when the list does not line up.
TEST(StoreDocuments, ExecutionsWriterToldOfItsChangesGivesTheFullWritersBytes) {
  ExecutionsDocumentWriter writer;
  std::vector<ScheduledExecution> list;
  auto add = [&](const std::string& id) {
    ScheduledExecution& e = list.emplace_back();
    e.id = id;
    e.task_id = "t";
    e.scheduled_for = Instant{1765000000 + static_cast<int64_t>(list.size()), 0};
  };
  for (int i = 0; i < 20; ++i) add("e" + std::to_string(i));
  struct Case {
    const char* name;
    std::function<void()> change;
    // Indexes into the list as it stands after the change, in any order and with repeats allowed:
    // {17, 3} and {20, 20} both occur.
    std::vector<size_t> changed;
  };
  // The list holds 20 records, so the added one lands at index 20. Erasing index 2 then moves the
  // later records down by one: index 9 names what was at 10, and the kept text no longer lines up
  // although 9 is the only index told. The last case shortens the list and tells nothing.
  const Case cases[] = {
      {"before any write", [] {}, {}},
      {"nothing changed", [] {}, {}},
      {"two start", [&] {
         list[3].status = list[17].status = ExecutionStatus::kRunning;
         list[3].started_at = list[17].started_at = Instant{1765000100, 7};
       }, {17, 3}},
      {"one added and started", [&] {
         add("fresh");
         list.back().status = ExecutionStatus::kRunning;
       }, {20, 20}},
      {"a change the text does not show", [&] { list[5].error_message = "\xfe"; }, {5}},
      {"told of a record whose place moved", [&] {
         list.erase(list.begin() + 2);
         list[9].attempt = 4;
       }, {9}},
      {"one leaves the end", [&] { list.pop_back(); }, {}},
  };
  std::string last_text;
  uint64_t last_generation = writer.generation();
  for (const Case& c : cases) {
    c.change();
    const std::string text = writer.write_changed(list, c.changed);
    EXPECT_EQ(text, write_executions_document(list)) << c.name;
    EXPECT_EQ(writer.generation() != last_generation, text != last_text) << c.name;
    last_text = text;
    last_generation = writer.generation();
  }
  // A change it was not told of waits for the next full check.
  const std::string before = write_executions_document(list);
  list[1].attempt = 7;
  list[2].attempt = 8;
  // The expected text comes from a copy with record 1's attempt put back to 1, the value last
  // written, while record 2 shows its 8. Naming each changed index is thus the caller's duty.
  EXPECT_EQ(writer.write_changed(list, {2}), [&] {
    std::vector<ScheduledExecution> told = list;
    told[1].attempt = 1;
    return write_executions_document(told);
  }());
  // The plain write checks the whole list and so picks up the attempt of 7 left out above.
  EXPECT_EQ(writer.write(list), write_executions_document(list));
  EXPECT_NE(before, write_executions_document(list));
}

}  // namespace
}  // namespace qm::scheduled_tasks
