/*
 * Starts Chromium, sends it DevTools commands and serves fixture pages to it over loopback HTTP.
 * Launching gives a handle; attach_page() finds a page target through that handle and returns the
 * session id that later cdp() calls pass along. The HTTP server runs one accept thread, which
 * hands each connection to a detached thread of its own, so a silent connection does not hold up
 * the others.
 */
#include "support/chromium_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "support/test_client.h"
#include "wire/frame.h"

namespace qm::test {

std::string chromium_executable() {
  if (auto chosen = env_nonempty("QUILLMORET_BROWSER_EXECUTABLE")) return *chosen;
  return QM_CHROMIUM_EXECUTABLE;
}

std::string test_node_modules() { return QM_TEST_NODE_MODULES; }

std::shared_ptr<browser::ChromiumHandle> launch_test_chromium(const std::string& folder,
                                                              const std::string& executable) {
  auto launched = browser::launch_chromium(folder + "/browser.log",
                                           executable.empty() ? chromium_executable() : executable,
                                           folder + "/profile", false);
  if (auto* failure = std::get_if<browser::LaunchFailure>(&launched)) {
    ADD_FAILURE() << browser::describe_launch_failure(*failure);
    return nullptr;
  }
  return std::get<std::shared_ptr<browser::ChromiumHandle>>(launched);
}

Json cdp(browser::ChromiumHandle& handle, const std::optional<std::string>& session, const std::string& method,
         const Json& params, uint64_t limit_seconds) {
  auto result = browser::send_cdp_command(handle, session, method, params, limit_seconds);
  // Failures become ordinary JSON, so callers test for the "failure" key or for the absence of the
  // member they need, as attach_page() does both ways.
  if (auto* failure = std::get_if<std::string>(&result)) return Json{{"failure", *failure}};
  return std::get<Json>(std::move(result));
}

std::optional<std::string> attach_page(browser::ChromiumHandle& handle) {
  cdp(handle, std::nullopt, "Target.setDiscoverTargets", {{"discover", true}});
  std::string target;
  // The first page target can take a moment to appear on a loaded machine.
  eventually(
      [&] {
        Json targets = cdp(handle, std::nullopt, "Target.getTargets");
        for (const auto& info : targets.value("targetInfos", Json::array())) {
          // With several page targets the last one listed wins. A failed command has no
          // targetInfos, so it reads as an empty list and the poll goes on.
          if (info.value("type", "") == "page") target = info.value("targetId", "");
        }
        return !target.empty();
      },
      std::chrono::seconds(30));
  if (target.empty()) return std::nullopt;
  {
    // The live state is shared through the connection, so the target id is written under its lock;
    // the braces release the lock before the next command is sent.
    auto& live = *handle.connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    live.target_id = target;
  }
  Json attached = cdp(handle, std::nullopt, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached.contains("sessionId")) return std::nullopt;
  std::string session = attached["sessionId"];
  // These go to the page's session, not the browser, so they must follow the attach. One refused
  // domain makes the whole attach fail.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    if (cdp(handle, session, domain).contains("failure")) return std::nullopt;
  }
  return session;
}

LoopbackHttpServer::LoopbackHttpServer(std::string folder) : folder_(std::move(folder)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
  // reads it back into addr for url() to use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept returns to the loop condition, which is how the thread notices stopping_
      // after the destructor shuts the listener down.
      if (fd < 0) continue;
      // Chromium may open a connection ahead and send nothing on it.
      struct timeval limit {5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // The thread is detached and may outlive the server object, so it takes its own copy of the
      // folder and calls a static function instead of capturing this.
      std::thread([folder = folder_, fd] {
        serve(folder, fd);
        ::close(fd);
      }).detach();
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: the flag is set before shutdown() wakes the blocked accept, or the loop
  // would go round again. The listener is closed after the join, so its number cannot be reused
  // while the thread still accepts on it.
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign: "a%3Db" gives "a=b", while a cut-off "%3" at
    // the end is copied as it stands. A plus sign becomes a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

}  // namespace

void LoopbackHttpServer::serve(const std::string& folder, int fd) {
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until 64 KiB have arrived. A peer that
  // closes, or stays silent past the receive timeout, gets no response.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET /path?query HTTP/1.1"
  std::string target = request.substr(request.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  // For "/a/b.html?attachment#top" the path is "/a/b.html" and the query "attachment". A "?" after
  // a "#" belongs to the fragment and starts no query.
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::string query =
      path.size() < target.size() && target[path.size()] == '?' ? target.substr(path.size() + 1) : std::string();
  query = query.substr(0, query.find('#'));
  // Query words: "cookie=<percent-encoded Set-Cookie value>" (repeatable)
  // and "attachment", which serves the file as a download.
  std::string extra;
  for (auto word : split_on(query, '&')) {
    if (word == "attachment") {
      extra += "Content-Disposition: attachment; filename=\"" + path.substr(path.rfind('/') + 1) + "\"\r\n";
    } else if (word.starts_with("cookie=")) {
      extra += "Set-Cookie: " + percent_decoded(word.substr(7)) + "\r\n";
    }
  }
  std::string body;
  // The file is read inside the condition, after the path checks have passed. A path with ".."
  // anywhere, the bare "/" and a file that is missing or empty all end in the 404 answer.
  const bool found = path.find("..") == std::string::npos && path.size() > 1 &&
                     !(body = slurp(folder + path)).empty();
  const std::string type = path.ends_with(".html") ? "text/html" : "text/plain";
  std::string response = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  if (!found) body = "not found";
  // The headers asked for in the query go out on a 404 too, so a cookie can be set without a file
  // behind the path.
  response += extra + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
  (void)write_all(fd, response);
}

}  // namespace qm::test
