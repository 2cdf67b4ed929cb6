// The staged system script run with bash against stand-ins of the desktop
// app (tests/fixtures/remote_dev_cli/fake_app.py) and an instance registry in
// a temporary HOME.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "remote_dev_cli/dev_fixture.h"
#include "remote_dev_cli/scripts.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {

// One fake app: its socket, its registry entry, the requests it read.
class FakeApp {
 public:
  // `script`: method -> list of answers (see fake_app.py).
  FakeApp(const std::string& dir, const std::string& name, const std::string& registry, const Json& script = Json::object(),
          const std::string& pid = "", const std::string& bundle = "/Applications/Quillmoret.dev.app")
      : socket_(dir + "/" + name + ".sock"), log_(dir + "/" + name + ".log") {
    const std::string script_path = dir + "/" + name + ".script.json";
    std::ofstream(script_path) << script.dump();
    std::vector<std::string> argv{"/usr/bin/python3", fixture_path("fake_app.py"), "--socket", socket_, "--log", log_,
                                  "--script", script_path, "--name", name, "--bundle", bundle};
    if (!registry.empty()) {
      argv.push_back("--registry");
      argv.push_back(registry);
    }
    if (!pid.empty()) {
      argv.push_back("--pid");
      argv.push_back(pid);
    }
    process_ = ChildProcess::spawn(argv, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, true);
    ready_ = read_until_ready();
    EXPECT_TRUE(ready_) << "fake app " << name << " did not start";
  }
  const std::string& socket() const { return socket_; }
  // Every request read so far, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(slurp(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (auto j = parse_json_strict(line)) out.push_back(*j);
    }
    return out;
  }
  // The requests other than the registry's liveness pings.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r.value("method", "") != "ping") out.push_back(r);
    }
    return out;
  }
  void forget() { ::unlink(log_.c_str()); }

 private:
  bool read_until_ready() {
    std::string seen;
    char c;
    while (::read(process_.stdout_fd(), &c, 1) == 1) {
      if (c == '\n') return seen == "ready";
      seen += c;
    }
    return false;
  }
  std::string socket_;
  std::string log_;
  ChildProcess process_;
  bool ready_ = false;
};

// A temporary HOME holding the staged script, a registry folder and TMPDIR.
class ScriptHome {
 public:
  ScriptHome() {
    ::mkdir(registry().c_str(), 0700);
    ::mkdir(tmp().c_str(), 0700);
    ::mkdir((home_.path() + "/bin").c_str(), 0700);
    write_text(script(), dev::stamped_system_script(embedded_dev_system_script()), 0700);
  }
  const std::string& path() const { return home_.path(); }
  std::string file(const std::string& name) const { return home_.file(name); }
  std::string registry() const { return home_.file("reg"); }
  std::string tmp() const { return home_.file("tmp"); }
  std::string script() const { return home_.file("bin/dev-system.bash"); }

  FakeApp& app(const std::string& name, const Json& script = Json::object(), const std::string& pid = "",
               const std::string& bundle = "/Applications/Quillmoret.dev.app", bool registered = true) {
    apps_.push_back(std::make_unique<FakeApp>(home_.path(), name, registered ? registry() : "", script,
                                              pid.empty() ? std::to_string(1000 + apps_.size()) : pid, bundle));
    return *apps_.back();
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = test_environment(home_.path(), {"QUILLMORET_INSTANCE_REGISTRY_DIR=" + registry(),
                                                                   "TMPDIR=" + tmp(), "PWD=" + home_.path()});
    // Later entries override earlier ones with the same name.
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& have) { return have.rfind(name + "=", 0) == 0; });
      if (e.find('=') != std::string::npos) env.push_back(e);
    }
    return env;
  }

  ProgramRun run(const std::vector<std::string>& words, const std::vector<std::string>& extra = {},
                 const std::string& input = "", std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    // Run from inside HOME, so PWD names the current folder.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec /bin/bash \"$@\"", home_.path(), script()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program_once(argv, env(extra), input, timeout);
  }

 private:
  TempDir home_{"qmss"};
  std::vector<std::unique_ptr<FakeApp>> apps_;
};

// A JSON value written as text (fixture scripts read better that way).
inline Json json_text(const std::string& text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

inline std::string words_text(const std::vector<std::string>& words) {
  std::string line = "dev";
  for (const auto& w : words) line += " " + w;
  return line;
}

}  // namespace qm::test
