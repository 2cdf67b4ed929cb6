// A folder to stand for PATH in tests of recordings and desktop provisioning:
// links to the stand-ins of tests/fixtures/computer/stand_ins (ffmpeg,
// apt-get, sudo, id) and to chosen real programs, and the log the stand-ins
// append their calls to.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_client.h"

namespace qm::test {

class StandInBin {
 public:
  StandInBin() : dir_("qsib"), log_(dir_.file("calls.log")) { ::mkdir(bin().c_str(), 0700); }

  // The folder that goes on PATH (beside the log, so nothing else is in it).
  std::string bin() const { return dir_.file("bin"); }
  std::string log_path() const { return log_; }
  std::string log() const { return slurp(log_); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Links the stand-in `name` into the folder.
  void stand_in(const std::string& name) const {
    link(std::string(QM_SOURCE_DIR) + "/tests/fixtures/computer/stand_ins/" + name, name);
  }
  // Links the real /usr/bin/`name` into the folder.
  void real(const std::string& name) const { link("/usr/bin/" + name, name); }
  void real(const std::vector<std::string>& names) const {
    for (const auto& n : names) real(n);
  }
  void remove(const std::string& name) const { ::unlink((bin() + "/" + name).c_str()); }

  // What the provisioning script needs besides the stand-ins.
  void shell_basics() const { real({"uname", "env", "true"}); }

 private:
  void link(const std::string& target, const std::string& name) const {
    ::unlink((bin() + "/" + name).c_str());
    (void)::symlink(target.c_str(), (bin() + "/" + name).c_str());
  }

  TempDir dir_;
  std::string log_;
};

}  // namespace qm::test
