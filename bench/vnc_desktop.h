// A TigerVNC X server with Openbox and a plain root colour for the computer
// benchmarks: VNC authentication with `password`, the first free display
// from `first_display`, a free loopback port. Ended when dropped.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../bench/program_timing.h"
#include "computer_host/backend/open_backend.h"
#include "support/rfb_support.h"
#include "support/test_client.h"

namespace qm::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class VncDesktop {
 public:
  VncDesktop(int first_display, int width, int height, const std::string& password) : dir_("qbvnc") {
    const std::string pw = dir_.file("passwd");
    if (std::system(("printf '%s\\n' '" + password + "' | vncpasswd -f > " + pw).c_str()) != 0) return;
    ::chmod(pw.c_str(), 0600);
    name_ = ":" + std::to_string(test::first_free_display(first_display));
    port_ = test::free_loopback_port();
    env_ = test::test_environment(dir_.path(), {"DISPLAY=" + name_});
    server_ = test::ChildProcess::spawn(
        {"/usr/bin/Xtigervnc", name_, "-geometry", std::to_string(width) + "x" + std::to_string(height), "-depth",
         "24", "-localhost", "yes", "-SecurityTypes", "VncAuth", "-PasswordFile", pw, "-rfbport",
         std::to_string(port_), "-AlwaysShared", "-nolisten", "tcp"},
        env_, false, dir_.file("xvnc.log"));
    if (!test::eventually([&] { return computer::port_listener_belongs_to(port_, server_.pid()); })) {
      std::fprintf(stderr, "Xtigervnc did not start\n");
      return;
    }
    wm_ = test::ChildProcess::spawn({"/usr/bin/openbox"}, env_);
    (void)std::system(("DISPLAY=" + name_ + " xsetroot -solid '#2e3440'").c_str());
    ready_ = true;
  }
  ~VncDesktop() {
    wm_.kill(SIGTERM);
    server_.kill(SIGTERM);
    server_.wait(std::chrono::seconds(5));
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }
  // The environment of X clients on this display.
  const std::vector<std::string>& env() const { return env_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // CPU seconds (user and system) the X server has used so far.
  double server_cpu_seconds() const { return bench::process_cpu_seconds(server_.pid()); }


 private:
  test::TempDir dir_;
  std::string name_;
  uint16_t port_ = 0;
  std::vector<std::string> env_;
  test::ChildProcess server_, wm_;
  bool ready_ = false;
};

}  // namespace qm::bench
