#include "browser_remote/host_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "browser_host/frames.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> set_timeout(int fd, int option, std::chrono::seconds limit) {
  timeval t{static_cast<time_t>(limit.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> set_timeouts(int fd, std::chrono::seconds read, std::chrono::seconds write) {
  if (auto failed = set_timeout(fd, SO_RCVTIMEO, read)) return failed;
  return set_timeout(fd, SO_SNDTIMEO, write);
}

}  // namespace

BrowserHostOutcome probe_browser_host(const std::string& socket_path) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return os_error_text(e);
  if (auto failed = set_timeouts(fd.get(), 2s, 2s)) return *failed;
  IoError io;
  if (!write_frame(fd.get(), R"({"id":1,"method":"browser.hostStatus","params":{}})", &io)) return io.text;
  FrameReadResult frame = read_frame(fd.get());
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("Browser host closed during its health probe");
  if (auto* failed = std::get_if<IoError>(&frame)) return failed->text;
  std::string error;
  auto reply = parse_json_strict(std::get<std::string>(frame), &error);
  if (!reply) return error;
  const Json* result = reply->is_object() ? json_member(*reply, "result") : nullptr;
  if (!result) return std::string("Browser host returned no health result");
  const Json* version = result->is_object() ? json_member(*result, "protocol_version") : nullptr;
  if (!version || !version->is_number_unsigned() || version->get<uint64_t>() != kBrowserHostProtocol) {
    return std::string(kIncompatibleBrowserHostText);
  }
  return *result;
}

std::chrono::seconds browser_host_read_timeout(const std::string& method) {
  for (const char* creating :
       {"browser.open", "browser.open_split", "browser.tab.new", "browser.session.start", "browser.session.restore"}) {
    if (method == creating) return 1000s;
  }
  return 150s;
}

namespace {

// The text of the reply's "result". The host writes its replies compact as
// {"id":<id>,"result":<value>}; a reply of that layout (checked against the
// parsed reply, which holds no other member) gives the value's text as it
// came, any other is written anew.
std::string result_text_of(const std::string& frame, const Json& reply, const Json& id) {
  const std::string head = "{\"id\":" + dump_json(id) + ",\"result\":";
  if (reply.size() == 2 && frame.size() > head.size() + 1 && frame.starts_with(head) && frame.back() == '}') {
    return frame.substr(head.size(), frame.size() - head.size() - 1);
  }
  return dump_json(reply.at("result"));
}

// The one exchange on a connected socket.
BrowserHostOutcome exchange_with_browser_host(int fd, const std::string& method, const Json& params,
                                              bool result_as_text) {
  if (auto failed = set_timeouts(fd, browser_host_read_timeout(method), 10s)) return *failed;
  Json request = Json::object();
  request["id"] = new_uuid_v4();
  request["method"] = method;
  request["params"] = params;
  if (auto failed = write_browser_frame(fd, request)) return *failed;
  std::string frame;
  auto read = read_browser_frame(fd, result_as_text ? &frame : nullptr);
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  Json& reply = std::get<Json>(read);
  if (const Json* error = json_member(reply, "error")) {
    const Json* message = json_member(*error, "message");
    return message && message->is_string() ? message->get<std::string>() : std::string("Browser command failed");
  }
  if (auto result = reply.is_object() ? reply.find("result") : reply.end(); result != reply.end()) {
    if (result_as_text) return BrowserResultText{result_text_of(frame, reply, request["id"])};
    // Moved out: a large answer (a snapshot) is not copied on its way through.
    return std::move(*result);
  }
  return std::string("Browser host returned no result");
}

}  // namespace

BrowserHostOutcome call_browser_host(const std::string& socket_path, const std::string& method, const Json& params,
                                     bool result_as_text) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return "Cannot connect to browser host: " + os_error_text(e);
  return exchange_with_browser_host(fd.get(), method, params, result_as_text);
}

std::optional<BrowserHostOutcome> call_browser_host_if_listening(const std::string& socket_path,
                                                                 const std::string& method, const Json& params,
                                                                 bool result_as_text) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return std::nullopt;
  return exchange_with_browser_host(fd.get(), method, params, result_as_text);
}

}  // namespace qm::browser
