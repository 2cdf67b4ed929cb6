/*
 * Answers JSON-RPC messages read line by line from one descriptor and writes each answer as one
 * line to another. serve_computer_mcp takes a line from LineReader, parses it and passes it to
 * answer_mcp_message, which picks the handler by method name; call_tool runs the command words and
 * wraps the outcome as content. Failures have two levels: a bad line ends the serving loop, while
 * a bad request or failed command is reported in its own answer and the loop goes on. Messages are
 * handled strictly one after another, so a long command delays those behind it.
 */
#include "computer_remote/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_remote/dev_computer.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm::computer {

namespace {

constexpr const char* kLatestProtocol = "2025-11-25";
// A version listed here is echoed back to a client that asks for it; any other request is answered
// with kLatestProtocol, so that one has to be in the list as well.
constexpr const char* kKnownProtocols[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Reads lines of a descriptor without ever holding more of one line than
// its limit allows: a line that outgrows it fails before it is kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { kLine, kEnd, kError };
  // kLine with the line (line feed and one carriage return removed), kEnd at
  // the end of input, kError with the text in `error`.
  Status next(std::string& line, std::string& error) {
    line.clear();
    for (;;) {
      // The bytes from begin_ up to end_ are read but not yet used. They stay for later calls,
      // since one read may bring several lines, and the descriptor is read again only when they
      // are used up.
      if (begin_ == end_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          error = system_error_text(errno);
          return Status::kError;
        }
        if (n == 0) return line.empty() ? Status::kEnd : finish(line, error);  // a last line without line feed
        begin_ = 0;
        end_ = static_cast<size_t>(n);
      }
      // Room for the limit and the carriage return that may end the line;
      // one byte more is looked at for the line feed.
      const size_t room = kMaxMcpLineBytes + 1 - line.size();
      // With 1048577 bytes already kept, room is 0 and scan is 1. If that one byte is the line
      // feed the line can still pass, otherwise it is too long. At most `room` bytes are appended,
      // so line.size() stays at or below the limit plus one and the subtraction above cannot wrap.
      const size_t scan = std::min(end_ - begin_, room + 1);
      const char* start = buf_ + begin_;
      if (const void* nl = std::memchr(start, '\n', scan)) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line.append(start, n);
        begin_ += n + 1;
        return finish(line, error);
      }
      if (scan > room) {
        error = kTooLong;
        return Status::kError;
      }
      line.append(start, scan);
      begin_ += scan;
    }
  }

 private:
  static constexpr const char* kTooLong = "MCP message exceeds limit";

  // The carriage return goes before the length is checked, so 1048577 bytes pass if the last one
  // is a carriage return and fail if it is not. An empty line is a kLine, not the end of input.
  static Status finish(std::string& line, std::string& error) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxMcpLineBytes) {
      error = kTooLong;
      return Status::kError;
    }
    // The repaired copy differs from the line exactly when something had to be repaired, which
    // makes the comparison a validity test.
    if (to_valid_utf8(line) != line) {
      error = "stream did not contain valid UTF-8";
      return Status::kError;
    }
    return Status::kLine;
  }

  int fd_;
  char buf_[65536];
  size_t begin_ = 0;
  size_t end_ = 0;
};

Json text_content(const std::string& text) {
  Json element = Json::object();
  element["type"] = "text";
  element["text"] = text;
  return element;
}

// A tool's failure travels as an ordinary result marked isError, not as a JSON-RPC error, so the
// client can show the text to the model.
Json tool_failure(const std::string& text) {
  Json result = Json::object();
  result["content"] = Json::array({text_content(text)});
  result["isError"] = true;
  return result;
}

// The schema only tells clients what to send; call_tool checks the argv it receives by itself.
Json computer_tool() {
  Json argv = Json::object();
  argv["type"] = "array";
  argv["items"] = Json{{"type", "string"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"argv", argv}};
  schema["required"] = Json::array({"argv"});
  schema["additionalProperties"] = false;
  Json tool = Json::object();
  tool["name"] = "computer";
  tool["description"] = kComputerUsage;
  tool["inputSchema"] = std::move(schema);
  return tool;
}

// A client asking for "2025-03-26" gets it back; one asking for an unlisted version, or for none,
// gets "2025-11-25" and has to decide whether it can go on.
Json initialize_result(const Json& params) {
  std::string version = kLatestProtocol;
  const Json* asked = params.is_object() ? json_member(params, "protocolVersion") : nullptr;
  if (asked && asked->is_string()) {
    for (const char* known : kKnownProtocols) {
      if (asked->get<std::string>() == known) version = known;
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["serverInfo"] = Json{{"name", "quillmoret-computer"}, {"version", kServerVersion}};
  return result;
}

// The screenshot of a result as an image element, when its file reads.
std::optional<Json> screenshot_content(const Json& result) {
  const Json* artifact = result.is_object() ? json_member(result, "artifact") : nullptr;
  if (!artifact || !artifact->is_object()) return std::nullopt;
  const Json* kind = json_member(*artifact, "kind");
  const Json* path = json_member(*artifact, "path");
  if (!kind || !kind->is_string() || kind->get<std::string>() != "screenshot" || !path || !path->is_string()) {
    return std::nullopt;
  }
  std::string bytes;
  // Reading one byte past the limit tells a file of exactly the limit from a larger one. An image
  // that is too large or unreadable is left out, and the call still succeeds with its text.
  if (read_file_prefix(path->get<std::string>(), kMaxFramePngBytes + 1, bytes, true) != 0 ||
      bytes.size() > kMaxFramePngBytes) {
    return std::nullopt;
  }
  Json element = Json::object();
  element["type"] = "image";
  element["mimeType"] = "image/png";
  element["data"] = encode_base64(bytes);
  return element;
}

Json call_tool(const Json& params) {
  const Json* name = params.is_object() ? json_member(params, "name") : nullptr;
  if (!name || !name->is_string() || name->get<std::string>() != "computer") return tool_failure("Unknown tool");
  const Json* arguments = json_member(params, "arguments");
  const Json* argv = arguments && arguments->is_object() ? json_member(*arguments, "argv") : nullptr;
  CommandWords words;
  bool words_ok = argv && argv->is_array();
  // One word that is not a string refuses the whole call, so a command never runs with part of its
  // words.
  if (words_ok) {
    for (const auto& w : *argv) {
      if (!w.is_string()) {
        words_ok = false;
        break;
      }
      words.push_back(w.get<std::string>());
    }
  }
  if (!words_ok) return tool_failure("computer tool needs an argv array of strings");

  CommandOutcome outcome = run_dev_computer(words);
  if (auto* error = std::get_if<std::string>(&outcome)) return tool_failure(*error);
  Json result = std::get<Json>(std::move(outcome));
  present_computer_viewer(words, result, false);
  // The text element comes first and holds the full result, including the artifact's path, so a
  // client that cannot show images still learns where the screenshot is.
  Json content = Json::array({text_content(dump_json(result))});
  if (auto image = screenshot_content(result)) content.push_back(std::move(*image));
  Json out = Json::object();
  out["content"] = std::move(content);
  return out;
}

}  // namespace

std::optional<OrderedJson> answer_mcp_message(const Json& message) {
  // JSON-RPC notifications have no id and must not be answered. An id that is present but null
  // still gets an answer, and an array of messages gets none because it is no object.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const Json* method = json_member(message, "method");
  // A missing method or one that is no string becomes an empty name, which matches no branch and
  // ends as "Unknown method".
  const std::string name = method && method->is_string() ? method->get<std::string>() : std::string();
  const Json* given = json_member(message, "params");
  const Json params = given ? *given : Json(nullptr);

  OrderedJson response;
  response["jsonrpc"] = "2.0";
  response["id"] = *json_member(message, "id");
  if (name == "initialize") {
    response["result"] = initialize_result(params);
  } else if (name == "ping") {
    response["result"] = Json::object();
  } else if (name == "tools/list") {
    response["result"] = Json{{"tools", Json::array({computer_tool()})}};
  } else if (name == "tools/call") {
    response["result"] = call_tool(params);
  } else {
    OrderedJson error;
    // This is the code JSON-RPC reserves for a method that does not exist.
    error["code"] = -32601;
    error["message"] = "Unknown method";
    response["error"] = std::move(error);
  }
  return response;
}

std::optional<std::string> serve_computer_mcp(int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  std::string error;
  for (;;) {
    switch (reader.next(line, error)) {
      case LineReader::Status::kEnd:
        return std::nullopt;
      case LineReader::Status::kError:
        return error;
      case LineReader::Status::kLine:
        break;
    }
    std::string parse_error;
    auto message = parse_json_strict(line, &parse_error);
    // A line that is not JSON ends the whole session, whereas a message that needs no answer only
    // moves on to the next line.
    if (!message) return parse_error;
    auto response = answer_mcp_message(*message);
    if (!response) continue;
    // One write a line: the client sees each answer as soon as it is made.
    IoError io;
    if (!write_all(out_fd, dump_json(*response) + "\n", &io)) return io.text;
  }
}

}  // namespace qm::computer
