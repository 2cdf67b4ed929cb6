// Desktop tools in-process with PATH set to a folder of links: the doctor's
// report, provisioning through the stand-ins of apt-get, sudo and id (a real
// package manager is never driven), and the doctor and install verbs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "computer_host/backend/desktop_tools.h"
#include "computer_host/command.h"
#include "support/computer_stand_ins.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using test::StandInBin;

const std::string kPackages =
    "tigervnc-standalone-server openbox dbus-x11 xauth x11-xserver-utils ffmpeg xterm fonts-dejavu-core "
    "at-spi2-core curl ca-certificates";
// Shared by the failures where installing did not happen. A run that finishes but leaves a tool
// missing has another opening, tested in ProvisioningFailures.
const std::string kCouldNot = "Could not install the Linux desktop tools. Desktop dependency failed: ";

class DesktopToolsTest : public ::testing::Test {
 protected:
  // Declared before env_, so it is destroyed after it and the folder outlives the settings that
  // point into it.
  StandInBin bin_;
  test::ScopedEnv env_;

  void SetUp() override {
    // PATH is replaced, not extended: a tool installed on the test machine must not count as
    // found.
    env_.set("PATH", bin_.bin());
    env_.set("QM_STAND_IN_LOG", bin_.log_path());
    // Values inherited from the caller's shell would change the results. DEBIAN_FRONTEND is among
    // them because the expected logs print its value, which must be empty for apt-get update.
    for (const char* name : {"DEBIAN_FRONTEND", "QM_STAND_IN_UID", "QM_STAND_IN_SUDO_REFUSE", "QM_STAND_IN_APT_SKIP",
                             "QM_STAND_IN_APT_LINES", "QM_STAND_IN_APT_GATE"}) {
      env_.unset(name);
    }
  }
  // The folder as a host with the stand-in package tools and no desktop.
  void package_tools() {
    bin_.shell_basics();
    for (const char* s : {"apt-get", "sudo", "id"}) bin_.stand_in(s);
  }
  // Index 0 of the result is the Json answer and index 1 the message. Success becomes an empty
  // string, so a test can compare one string for either outcome.
  std::string provision_error() {
    auto r = provision_linux_desktop();
    return r.index() == 1 ? std::get<1>(r) : "";
  }
};

// Each case lists only what differs from a fully equipped host; the full expected report is built
// in the loop and then patched.
TEST_F(DesktopToolsTest, DoctorReport) {
  test::TempDir home("qdoc");
  // The report names this path whether or not the file exists; only native_installed depends on
  // the file.
  const std::string driver = home.file("runtime/cua-driver");
  struct Case {
    std::vector<std::string> tools;
    bool driver;
    Json differs;  // the members that differ from a host with everything
  };
  // Only TigerVNC, Openbox and xauth can make a host unready. xterm and ffmpeg are absent here
  // too, but they show up as null members and not in the missing list.
  const Json nothing = {{"ready", false},       {"missing", {"TigerVNC", "Openbox", "xauth"}},
                        {"xvnc", nullptr},      {"window_manager", nullptr},
                        {"terminal", nullptr},  {"ffmpeg", nullptr}};
  // The first case differs in native_installed alone. The third shows that Xtigervnc serves in
  // place of Xvnc: TigerVNC is not missing, and xvnc gives the path of the link that was found.
  const std::vector<Case> cases = {
      {{"Xvnc", "openbox", "xauth", "xterm", "ffmpeg"}, true, {{"native_installed", true}}},
      {{}, false, nothing},
      {{"Xtigervnc"},
       false,
       {{"ready", false},
        {"missing", {"Openbox", "xauth"}},
        {"xvnc", bin_.bin() + "/Xtigervnc"},
        {"window_manager", nullptr},
        {"terminal", nullptr},
        {"ffmpeg", nullptr}}},
  };
  for (const auto& c : cases) {
    // Links left from the case before would still be found. Removing a link does not touch the
    // program it points to.
    for (const auto& e : fs::directory_iterator(bin_.bin())) fs::remove(e.path());
    bin_.real(c.tools);
    // Otherwise the driver file of the first case would make native_installed true in the later
    // ones.
    fs::remove_all(home.file("runtime"));
    if (c.driver) {
      fs::create_directories(home.file("runtime"));
      std::ofstream(driver) << "driver";
    }
    Json want = {
        {"platform", "linux"},
        {"default_backend", "desktop"},
        {"ready", true},
        {"native_driver", driver},
        {"native_installed", false},
        {"native_version", "0.38.0"},
        {"native_permissions",
         "Opening a computer on macOS starts CuaDriver in the desktop session of the account signed in at the "
         "screen; grant it Accessibility and Screen Recording, then allow its one-time screen capture request, "
         "when asked"},
        {"xvnc", bin_.bin() + "/Xvnc"},
        {"window_manager", bin_.bin() + "/openbox"},
        {"terminal", bin_.bin() + "/xterm"},
        {"ffmpeg", bin_.bin() + "/ffmpeg"},
        {"missing", Json::array()},
        {"install",
         "Missing tools install automatically when a computer opens (root or passwordless sudo on Debian/Ubuntu)"},
        {"windows", "VNC attach supported; native Windows host not shipped"},
    };
    // Members are replaced whole by key, so a shorter missing list takes the place of the old one
    // instead of merging with it.
    want.update(c.differs);
    EXPECT_EQ(computer_doctor_report(home.path()), want) << Json(c.tools).dump();
  }
  // A folder whose name is not UTF-8: the path is shown with U+FFFD and the
  // report is still whole.
  const std::string odd = bin_.file("odd\xff");
  fs::create_directory(odd);
  ::symlink("/usr/bin/openbox", (odd + "/openbox").c_str());
  // With only this folder on PATH, Openbox is the one required tool found, which leaves TigerVNC
  // and xauth missing.
  env_.set("PATH", odd);
  Json report = computer_doctor_report(home.path());
  // The byte 0xff never occurs in UTF-8; that one byte comes back as the three bytes EF BF BD.
  EXPECT_EQ(report["window_manager"], bin_.file("odd\xEF\xBF\xBD") + "/openbox");
  EXPECT_EQ(report["missing"], Json({"TigerVNC", "xauth"}));
  EXPECT_EQ(report.size(), 14u);
  EXPECT_FALSE(dump_json(report).empty());
}

TEST_F(DesktopToolsTest, NothingMissingRunsNothing) {
  // The package tools are there so that a needless run would leave a trace: the first logged call
  // creates the log file whose absence is checked at the end.
  package_tools();
  bin_.real({"Xvnc", "openbox", "xauth"});
  auto r = provision_linux_desktop();
  // The streamed message is evaluated only on failure, so std::get<1> does not throw when the
  // result is the Json.
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  EXPECT_EQ(std::get<Json>(r), Json({{"installed", true}, {"terminal", nullptr}, {"ffmpeg", nullptr}}));
  EXPECT_FALSE(fs::exists(bin_.log_path()));
}

TEST_F(DesktopToolsTest, ProvisioningThroughTheStandIns) {
  const std::string apt_install =
      "apt-get install -y --no-install-recommends " + kPackages + " DEBIAN_FRONTEND=noninteractive\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
    // Compared as a whole, so an extra, missing or reordered command fails the case.
    std::string log;
  };
  // With sudo, a probe with "sudo -n true" comes first, and each later command is logged twice:
  // once by sudo and once by the apt-get it starts. The variable is passed through env behind
  // sudo. When the probe is refused, nothing follows it.
  const std::vector<Case> cases = {
      {"root", {}, "", "apt-get update DEBIAN_FRONTEND=\n" + apt_install + "apt-get installed\n"},
      {"passwordless sudo",
       {{"QM_STAND_IN_UID", "1000"}},
       "",
       "sudo -n true\nsudo -n apt-get update\napt-get update DEBIAN_FRONTEND=\nsudo -n env "
       "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends " +
           kPackages + "\n" + apt_install + "apt-get installed\n"},
      {"no passwordless sudo",
       {{"QM_STAND_IN_UID", "1000"}, {"QM_STAND_IN_SUDO_REFUSE", "1"}},
       kCouldNot +
           "Installing the desktop tools needs root or passwordless sudo. Ask an administrator to run: sudo apt-get "
           "install tigervnc-standalone-server openbox dbus-x11 xauth x11-xserver-utils ffmpeg xterm\n",
       "sudo -n true\n"},
  };
  for (const auto& c : cases) {
    // A successful case leaves installed tools behind; with them still there the next case would
    // find nothing missing and run nothing.
    for (const auto& e : fs::directory_iterator(bin_.bin())) fs::remove(e.path());
    ::unlink(bin_.log_path().c_str());
    package_tools();
    test::ScopedEnv settings;
    for (const auto& [n, v] : c.env) settings.set(n, v);
    EXPECT_EQ(provision_error(), c.error) << c.name;
    EXPECT_EQ(bin_.log(), c.log) << c.name;
    // Looks at the folder itself and not only at the answer: success must have put the tools on
    // PATH, and a refusal must have left them missing.
    EXPECT_EQ(detect_desktop_tools().empty(), c.error.empty()) << c.name;
  }
}

TEST_F(DesktopToolsTest, ProvisioningFailures) {
  // No apt-get at all.
  bin_.shell_basics();
  EXPECT_EQ(provision_error(), kCouldNot +
                                   "Automatic provisioning supports Debian/Ubuntu. Install TigerVNC, Openbox, "
                                   "dbus-x11, xauth and ffmpeg with your package manager.\n");

  // apt-get succeeds but openbox is still not found: the last 2,000 bytes of its output.
  package_tools();
  // The other tools do get installed, so Openbox is the only one left to report.
  env_.set("QM_STAND_IN_APT_SKIP", "openbox");
  env_.set("QM_STAND_IN_APT_LINES", "100");
  // The expected output is rebuilt here: 30 bytes for this line and 100 lines of 37 bytes make
  // 3,730. The last 2,000 start at byte 1,730, near the end of the line for package 0045, so the
  // cut goes by bytes and not by lines.
  std::string output = "Reading package lists... Done\n";
  char line[64];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(line, sizeof line, "Setting up stand-in package %04d ...\n", i);
    output += line;
  }
  // A shorter text would make size() - 2000 wrap around, and nothing would have been cut.
  ASSERT_GT(output.size(), 2000u);
  EXPECT_EQ(provision_error(), "Desktop provisioning finished but Openbox is still missing. " +
                                   output.substr(output.size() - 2000));
  EXPECT_EQ(detect_desktop_tools(), std::vector<std::string>{"Openbox"});
}

TEST_F(DesktopToolsTest, ConcurrentCallersRunTheScriptOnce) {
  package_tools();
  env_.set("QM_STAND_IN_APT_GATE", bin_.file("gate"));
  // Each is written by one thread and read only after that thread is joined, so they need no lock.
  std::variant<Json, std::string> first, second;
  std::thread a([&] { first = provision_linux_desktop(); });
  // The first run waits inside apt-get install; the second caller comes now.
  ASSERT_TRUE(test::eventually([&] { return bin_.log().find("apt-get install") != std::string::npos; },
                               std::chrono::seconds(60)));
  std::thread b([&] { second = provision_linux_desktop(); });
  // Creating the file is enough to open the gate. The second caller may or may not have entered
  // its call by now; in both orders there must be a single run.
  std::ofstream(bin_.file("gate")) << "";
  a.join();
  b.join();
  ASSERT_EQ(first.index(), 0u);
  ASSERT_EQ(second.index(), 0u);
  const std::string log = bin_.log();
  size_t installs = 0;
  // This line is logged when an install has finished. Searching for "apt-get install" would also
  // match the command line itself and count one run twice.
  for (size_t at = log.find("apt-get installed"); at != std::string::npos; at = log.find("apt-get installed", at + 1)) {
    ++installs;
  }
  EXPECT_EQ(installs, 1u);
  // First and last occurrence are the same only if update was not logged twice.
  EXPECT_EQ(log.find("apt-get update"), log.rfind("apt-get update")) << log;
}

TEST_F(DesktopToolsTest, DoctorAndInstallVerbs) {
  ComputerHostState state;
  state.home = bin_.file("home");
  auto run = [&](const std::vector<std::string>& words) {
    return run_computer_command(state, Json{{"argv", words}});
  };
  // ffmpeg is left out and no package tools are linked: the install verb still succeeds, because
  // nothing it requires is missing.
  bin_.real({"Xvnc", "openbox", "xauth", "xterm"});
  auto doctor = run({"doctor"});
  ASSERT_EQ(doctor.index(), 0u);
  EXPECT_EQ(std::get<Json>(doctor), computer_doctor_report(state.home));
  auto installed = run({"install", "desktop"});
  ASSERT_EQ(installed.index(), 0u) << std::get<1>(installed);
  // The answer is that of provisioning with the doctor's report added as one more member.
  EXPECT_EQ(std::get<Json>(installed), Json({{"installed", true},
                                             {"terminal", bin_.bin() + "/xterm"},
                                             {"ffmpeg", nullptr},
                                             {"doctor", computer_doctor_report(state.home)}}));
  EXPECT_EQ(std::get<Json>(installed)["doctor"]["ready"], true);
  // An unknown target and an absent one get the same answer.
  for (auto words : {std::vector<std::string>{"install", "foo"}, {"install"}}) {
    auto r = run(words);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "install needs native or desktop");
  }
  // A failed provisioning is the verb's answer.
  bin_.remove("openbox");
  // The shell tools come without apt-get, so provisioning starts but ends at the
  // unsupported-system message.
  bin_.shell_basics();
  auto failed = run({"install", "desktop"});
  ASSERT_EQ(failed.index(), 1u);
  EXPECT_TRUE(std::get<1>(failed).starts_with(kCouldNot + "Automatic provisioning supports Debian/Ubuntu."));
}

}  // namespace
}  // namespace qm::computer
