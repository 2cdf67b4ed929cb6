// The helper runner and the backend choices that need no X server: refused
// backends, the vnc port and password-file rules, and a desktop whose
// tools are missing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "computer_host/backend/helper_process.h"
#include "computer_host/backend/open_backend.h"
#include "support/rfb_support.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;

// Runs real shell children through the helper runner and asks for backends that must be refused,
// comparing the error texts. run_shell wraps a script in /bin/sh with no extra variables, no
// folder and a 10 second default limit. backend_error passes one folder as both directories of the
// opener and reduces the result to its error text, empty on success. Tests build their files in a
// TempDir, so each refusal follows from options or files the test prepared.
HelperOutcome run_shell(const std::string& script, std::string_view input = "", uint64_t timeout = 10) {
  return run_helper_process({"/bin/sh", {"-c", script}, helper_environment({}), ""}, input, timeout);
}

TEST(HelperProcess, OutputCapsTimeoutsAndFailures) {
  auto echoed = run_shell("cat; printf done", "from stdin ");
  EXPECT_EQ(echoed.error, std::nullopt);
  EXPECT_EQ(echoed.output, "from stdin done");

  // 40 MiB to stdout: the reader stops at its cap and the writer dies on the broken pipe.
  auto big = run_shell("head -c 41943040 /dev/zero");
  EXPECT_EQ(big.error.value_or(""), "Desktop response exceeds 32 MiB");

  // The limit of 1 second is far below the 30 second sleep, so the error can only come from the
  // timeout.
  auto slow = run_shell("sleep 30", "", 1);
  EXPECT_EQ(slow.error.value_or(""),
            "Desktop dependency timed out; the action's completion is unknown. Observe before retrying.");

  // With nothing on stderr the message quotes stdout; the next script writes to both streams and
  // only its stderr text is quoted.
  auto quiet_failure = run_shell("printf 'partial answer'; exit 1");
  EXPECT_EQ(quiet_failure.error.value_or(""), "Desktop dependency failed: partial answer");
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8; it comes back as U+FFFD, the three
  // bytes EF BF BD.
  auto loud_failure = run_shell("printf out; printf 'bad \\377 byte' >&2; exit 3");
  EXPECT_EQ(loud_failure.error.value_or(""), "Desktop dependency failed: bad \xEF\xBF\xBD byte");

  // Only the start of the message is compared, because the rest describes the system's own error.
  auto missing = run_helper_process({"/nonexistent/helper", {}, helper_environment({}), ""}, "", 5);
  EXPECT_EQ(missing.error.value_or("").rfind("Could not start desktop dependency: ", 0), 0u);

  // The environment and folder the caller prepared reach the child.
  test::TempDir dir;
  // The form ${NAME-unset} prints "unset" only for an absent variable, not for an empty one.
  auto env = run_helper_process(
      {"/bin/sh", {"-c", "printf '%s %s %s' \"$PWD\" \"$DISPLAY\" \"${DBUS_SESSION_BUS_ADDRESS-unset}\""},
       helper_environment({{"DISPLAY", ":7"}}, {"DBUS_SESSION_BUS_ADDRESS"}), dir.path()},
      "", 5);
  EXPECT_EQ(env.output, fs::canonical(dir.path()).string() + " :7 unset");
}

std::string backend_error(const std::string& backend, const Json& options, const std::string& state_dir) {
  auto r = open_computer_backend(backend, options, state_dir, state_dir);
  return r.index() == 1 ? std::get<1>(r) : std::string();
}

TEST(OpenBackend, RefusalsBeforeAnyStart) {
  test::TempDir dir;
  EXPECT_EQ(backend_error("native", Json::object(), dir.path()),
            "On Linux, computer use runs in a virtual desktop. Run dev computer open without --backend.");
  EXPECT_EQ(backend_error("foo", Json::object(), dir.path()), "Backend must be native, desktop, or vnc");
  const std::string port_text = "vnc requires --port for a loopback VNC server or SSH forward";
  // Without a valid port the password file is not read (it does not even exist).
  for (Json options : {Json::object(), Json{{"port", 0u}}, Json{{"port", 65536u}}, Json{{"port", "5900"}}}) {
    // Were the file read first, the error would speak of a missing file and not of the port.
    options["password_file"] = dir.file("none");
    EXPECT_EQ(backend_error("vnc", options, dir.path()), port_text);
  }
  // Each pair breaks one bound by a single pixel, for example 319 against a least width of 320.
  for (auto [w, h] : {std::pair{319, 240}, {320, 239}, {4097, 2160}, {4096, 2161}}) {
    EXPECT_EQ(backend_error("desktop", Json{{"width", unsigned(w)}, {"height", unsigned(h)}}, dir.path()),
              "Desktop size must be 320×240 through 4096×2160");
  }
  EXPECT_FALSE(fs::exists(dir.file("Xauthority")));
}

TEST(OpenBackend, PasswordFileMustBePrivateRegularAndSmall) {
  test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement; the chmod after it sets the exact
    // mode whatever the umask.
    std::ofstream(dir.file(name)) << bytes;
    ::chmod(dir.file(name).c_str(), mode);
    return dir.file(name);
  };
  const std::string refused = "Password file must be a private regular file, at most 1 KiB";
  // The link below points at this acceptable file, so its refusal is due to the link itself.
  const std::string open_private = write("ok", "pw\n", 0600);
  ::symlink(open_private.c_str(), dir.file("link").c_str());
  ::mkfifo(dir.file("fifo").c_str(), 0600);
  ::mkdir(dir.file("folder").c_str(), 0700);
  struct Case {
    std::string path;
    std::string error;
  };
  // A port where nothing listens: files that pass get as far as connecting.
  const std::vector<Case> cases = {
      {write("group", "pw", 0640), refused},
      {write("other", "pw", 0604), refused},
      {dir.file("link"), refused},
      {dir.file("fifo"), refused},
      {dir.file("folder"), refused},
      {write("big", std::string(1025, 'p'), 0600), refused},
      {write("limit", std::string(1024, 'p'), 0600), "Cannot reach loopback VNC port 1: "},
      {write("utf8", "\xff\xfe", 0600), "Invalid or incomplete multibyte or wide character"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string error = backend_error("vnc", Json{{"port", 1u}, {"password_file", c.path}}, dir.path());
    // Expected texts are prefixes: the 1024-byte file passes the file rules and fails at
    // connecting, where system text follows the port.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path;
  }
}

TEST(OpenBackend, DesktopToolsMissing) {
  test::TempDir dir;
  test::TempDir bin;
  auto tool = [&](const std::string& name) {
    ::symlink(("/usr/bin/" + name).c_str(), bin.file(name).c_str());
  };
  struct Case {
    std::vector<std::string> tools;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "TigerVNC is missing; run dev computer install desktop"},
      {{"Xtigervnc"}, "Openbox is missing; run dev computer install desktop"},
      {{"openbox"}, "Xauth is missing; run dev computer install desktop"},
  };
  // Links pile up in bin from case to case, so the third case has both Xtigervnc and openbox and
  // lacks only Xauth.
  for (const auto& c : cases) {
    for (const auto& t : c.tools) tool(t);
    // PATH holds nothing but bin, so tools installed on the host are not found.
    test::ScopedEnv path("PATH", bin.path().c_str());
    EXPECT_EQ(backend_error("desktop", Json::object(), dir.path()), c.error);
  }
}

}  // namespace
}  // namespace qm::computer
