// Linux desktops end to end on the host socket with real TigerVNC X servers:
// open (size, display, files, the X server's arguments, its children), list,
// status and stop; display choice; failed starts; vnc attaches with a
// password file; the computer limit; repeated open and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/rfb/vnc_connection.h"
#include "support/computer_host_support.h"
#include "support/rfb_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a socket file nobody serves or a link with no target still counts as present. A
// failed lstat of any kind reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular file
// of mode 0600 compares equal to 0600. When lstat fails the zeroed struct gives 0, which no
// expected mode in these tests matches.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The lock an X server keeps for its display, /tmp/.X7-lock for display 7. The tests plant one to
// make a display look taken, and look for it after a stop to see that the server ended in good
// order.
std::string lock_file(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
std::string x_socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// GoogleTest builds a new fixture for each test, so each one gets an empty worktree. Hosts and VNC
// servers are locals of the test bodies, so they are destroyed before these members, and the
// display lock, declared first, goes last.
class DesktopTest : public ::testing::Test {
 protected:
  DisplayTestLock displays_;
  TempDir worktree_{"qcw"};

  // A refused command comes back as an object with the message under "failed". Tests check for
  // that key before they read other fields.
  Json command(TestComputerHost& host, const std::vector<std::string>& argv) {
    return outcome(host.command(argv, worktree_.path()));
  }
  // The folder may not exist before the first open, and directory_iterator would throw on it, so
  // that case returns an empty list. The order of entries is unspecified; callers rely on the
  // count or on a single entry.
  std::vector<std::string> session_folders(TestComputerHost& host) {
    std::vector<std::string> out;
    const std::string sessions = host.computer_home() + "/sessions";
    if (!fs::exists(sessions)) return out;
    for (const auto& e : fs::directory_iterator(sessions)) out.push_back(e.path().string());
    return out;
  }
};

// A directory of links to the named programs, to stand for PATH.
class ToolDir {
 public:
  // Used as the whole of PATH, so a search finds the tools linked here and no others. Leaving a
  // name out of the list is how a test makes a program missing.
  explicit ToolDir(const std::vector<std::string>& tools) : dir_("qtool") {
    for (const auto& t : tools) ::symlink(("/usr/bin/" + t).c_str(), dir_.file(t).c_str());
  }
  std::string path_entry() const { return "PATH=" + dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

TEST_F(DesktopTest, OpenListStatusAndStopTwice) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  // Has to be read before the open, which takes this display and would move the answer on to
  // another one.
  const int expected_display = first_free_display();
  Json opened = command(host, {"open"});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  EXPECT_EQ(opened["state"], "running");
  EXPECT_EQ(opened["backend"], "desktop");
  EXPECT_EQ(opened["width"], 1440);
  EXPECT_EQ(opened["height"], 900);
  // Opening already ends at generation 2. The checks below count on from here: the stop gives 3
  // and a second stop gives 4.
  EXPECT_EQ(opened["generation"], 2);
  EXPECT_EQ(opened["frame_number"], 1);
  EXPECT_EQ(opened["display"], ":" + std::to_string(expected_display));
  EXPECT_TRUE(std::string(opened["name"]).starts_with("Linux desktop on "));
  EXPECT_EQ(opened["input"]["mode"], "foreground");
  EXPECT_EQ(opened["capabilities"]["launch"], true);
  const Json& viewer = opened["viewer"];
  EXPECT_EQ(viewer["computer_id"], id);
  EXPECT_EQ(viewer["expires_in_seconds"], 120);
  EXPECT_TRUE(std::regex_match(std::string(viewer["token"]), std::regex("[0-9a-f]{64}")));
  EXPECT_GT(viewer["port"].get<int>(), 0);

  const std::string dir = host.computer_home() + "/sessions/" + id;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/artifacts"), 0700u);
  for (const char* f : {"session.json", "vnc-password", "Xauthority", "desktop.log"}) {
    EXPECT_EQ(mode_of(dir + "/" + f), 0600u) << f;
  }
  // A VNC password file is one scrambled block of 8 bytes, whatever the length of the password.
  EXPECT_EQ(fs::file_size(dir + "/vnc-password"), 8u);
  Json saved = Json::parse(slurp(dir + "/session.json"));
  EXPECT_EQ(saved["generation"], 2);
  // The viewer token is handed out in the reply only; the saved record must not carry it.
  EXPECT_EQ(saved.contains("viewer"), false);
  // The authority file holds one cookie for the display.
  const std::string display = opened["display"];
  const std::string listing = run_capture("xauth -f " + dir + "/Xauthority list");
  // substr(1) drops the colon, so ":7" is looked up as "7". The 32 hex digits are the 16 bytes of
  // the cookie.
  EXPECT_TRUE(std::regex_search(listing, std::regex(display.substr(1) + "\\s+MIT-MAGIC-COOKIE-1\\s+[0-9a-f]{32}")))
      << listing;

  // The X server, the window manager and the terminal, with the X server's 20 arguments.
  auto children = child_processes(host.process().pid());
  ASSERT_EQ(children.size(), 3u);
  std::set<std::string> names;
  for (auto& [pid, name] : children) names.insert(name);
  EXPECT_TRUE(names.count("openbox")) << *names.begin();
  EXPECT_TRUE(names.count("xterm"));
  pid_t server = 0;
  // The server's binary may be called Xvnc or Xtigervnc, so it is found by its capital X. The
  // match is case sensitive and passes over xterm.
  for (auto& [pid, name] : children) {
    if (name.starts_with("X")) server = pid;
  }
  auto args = process_arguments(server);
  // The program name plus 20 arguments. The size is asserted first because args[12] is read below,
  // after the name is dropped.
  ASSERT_EQ(args.size(), 21u);
  args.erase(args.begin());
  // The port is picked at run time, so it can't be written into the expected list. It is checked
  // here to be a number and then copied into the list, where that one entry matches itself and the
  // other 19 are real comparisons.
  ASSERT_TRUE(std::regex_match(args[12], std::regex("[0-9]+")));
  const std::vector<std::string> want = {display, "-geometry", "1440x900", "-depth", "24", "-localhost", "yes",
                                         "-SecurityTypes", "VncAuth", "-PasswordFile", dir + "/vnc-password",
                                         "-rfbport", args[12], "-AlwaysShared", "-MaxDisconnectionTime", "30",
                                         "-nolisten", "tcp", "-auth", dir + "/Xauthority"};
  EXPECT_EQ(args, want);

  Json listed = command(host, {"list"});
  ASSERT_EQ(listed["computers"].size(), 1u);
  EXPECT_EQ(listed["computers"][0]["computer_id"], id);
  Json status = command(host, {"status", "--id", id});
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["generation"], 2);

  // Taken from the open reply, because the stopped record below has a null display.
  const int n = std::stoi(display.substr(1));
  Json stopped = command(host, {"stop", "--id", id});
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["generation"], 3);
  EXPECT_EQ(stopped["display"], nullptr);
  // Checked without waiting: by the time stop answers, the children must have ended and been
  // reaped, and the X server's lock and socket must be gone.
  EXPECT_TRUE(child_processes(host.process().pid()).empty());
  EXPECT_FALSE(exists(lock_file(n)));
  EXPECT_FALSE(exists(x_socket(n)));
  // Stop clears what belongs to the display but keeps the session folder, so the log can still be
  // read afterwards.
  for (const char* f : {"vnc-password", "Xauthority", "desktop.log"}) EXPECT_TRUE(exists(dir + "/" + f)) << f;
  // Stopping a stopped computer is no error. It still counts as a change, from generation 3 to 4,
  // and the new number reaches session.json.
  Json again = command(host, {"stop", "--id", id});
  EXPECT_EQ(again["generation"], 4);
  EXPECT_EQ(Json::parse(slurp(dir + "/session.json"))["generation"], 4);
  EXPECT_EQ(command(host, {"list"})["computers"][0]["state"], "stopped");
}

TEST_F(DesktopTest, SizesAtTheLimits) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  // Both limits are inclusive. Each desktop is stopped before the next one opens.
  for (auto [w, h] : {std::pair{320, 240}, {4096, 2160}}) {
    Json opened = command(host, {"open", "--width", std::to_string(w), "--height", std::to_string(h)});
    ASSERT_FALSE(opened.contains("failed")) << opened.dump();
    EXPECT_EQ(opened["width"], w);
    EXPECT_EQ(opened["height"], h);
    command(host, {"stop", "--id", opened["computer_id"]});
  }
  // One pixel past each limit: a width of 319 is below 320 and a height of 2161 is above 2160,
  // while the other side stays legal.
  for (auto [w, h] : {std::pair{319, 240}, {4096, 2161}}) {
    EXPECT_EQ(command(host, {"open", "--width", std::to_string(w), "--height", std::to_string(h)})["failed"],
              "Desktop size must be 320×240 through 4096×2160");
  }
  // A refused backend leaves no folder behind.
  EXPECT_EQ(command(host, {"open", "--backend", "native"})["failed"],
            "On Linux, computer use runs in a virtual desktop. Run dev computer open without --backend.");
  EXPECT_EQ(command(host, {"open", "--backend", "foo"})["failed"], "Backend must be native, desktop, or vnc");
  // The two folders are those of the two sizes that opened. The two refused sizes and the two
  // refused backends added none.
  EXPECT_EQ(session_folders(host).size(), 2u);
}

TEST_F(DesktopTest, BusyLockAndStaleSocketAreSkipped) {
  // With 5 as the first free display, the test plants a lock for 5 and a socket for 6, so the next
  // choice must be 7. This counts on the two displays after the first free one being unused too.
  const int busy = first_free_display();
  ::mkdir("/tmp/.X11-unix", 01777);
  {
    // Names process 1, which is always running, so the lock does not look like one left by a dead
    // server. The temporary stream closes at the end of the statement, so the file is complete
    // before anyone reads it.
    std::ofstream(lock_file(busy)) << "      1\n";
  }
  // A socket file nobody listens on any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", x_socket(busy + 1).c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. With no listen
  // call and no owner, the file is left behind as after a crashed server.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const int free_one = first_free_display();
  // The test's own choice of display must skip both planted files, as the host is expected to do
  // below. One is skipped for its lock alone, the other for its socket alone.
  EXPECT_EQ(free_one, busy + 2);
  {
    TestComputerHost host;
    ASSERT_TRUE(host.ready());
    Json opened = command(host, {"open"});
    EXPECT_EQ(opened["display"], ":" + std::to_string(free_one)) << opened.dump();
    command(host, {"stop", "--id", opened["computer_id"]});
    // Files that are not our X server's stay.
    EXPECT_TRUE(exists(lock_file(busy)));
    EXPECT_TRUE(exists(x_socket(busy + 1)));
  }
  ::unlink(lock_file(busy).c_str());
  ::unlink(x_socket(busy + 1).c_str());
}

TEST_F(DesktopTest, AnXServerThatDiesAtOnceAndNoTerminal) {
  // Neither an X server nor xterm is linked. The X server is added below, first as a script that
  // fails and then as the real program; xterm stays missing throughout.
  ToolDir tools({"openbox", "xauth"});
  {
    std::ofstream script(tools.file("Xvnc"));
    // The message goes to standard error, so finding it in desktop.log below shows that the host
    // sends the server's error output there.
    script << "#!/bin/sh\necho 'Fatal server error: no screens found' >&2\nexit 1\n";
  }
  ::chmod(tools.file("Xvnc").c_str(), 0755);
  {
    TestComputerHost host({tools.path_entry()});
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(command(host, {"open"})["failed"], "Xvnc did not start; inspect the computer's desktop.log");
    // A failed start leaves no process behind, yet keeps the session folder, since the error text
    // points the user to the log in it.
    EXPECT_TRUE(child_processes(host.process().pid()).empty());
    auto folders = session_folders(host);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(slurp(folders[0] + "/desktop.log").find("no screens found"), std::string::npos);
    EXPECT_EQ(mode_of(folders[0] + "/desktop.log"), 0600u);
  }
  // Only the X server and the window manager when xterm is not on PATH.
  ::unlink(tools.file("Xvnc").c_str());
  ::symlink("/usr/bin/Xtigervnc", tools.file("Xtigervnc").c_str());
  // A second host, started once the first is gone and the script is replaced. The link is now
  // called Xtigervnc, so this open also shows that the host finds the server under that name.
  TestComputerHost host({tools.path_entry()});
  ASSERT_TRUE(host.ready());
  Json opened = command(host, {"open"});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  auto children = child_processes(host.process().pid());
  ASSERT_EQ(children.size(), 2u);
  command(host, {"stop", "--id", opened["computer_id"]});
}

// An X server started by the test, with a password file written by vncpasswd -f.
class TestVncServer {
 public:
  // If vncpasswd fails the constructor returns early and ready() stays false, with no server
  // started. Tests must assert ready() before they use the port.
  explicit TestVncServer(const std::string& password) : dir_("qvnc") {
    const std::string pw = dir_.file("passwd");
    // The password sits between single quotes in a shell command, so it must not contain one. A
    // percent sign would be fine, because printf gets the password as an argument and not as its
    // format.
    const std::string script = "printf '%s\\n' '" + password + "' | vncpasswd -f > " + pw;
    if (std::system(script.c_str()) != 0) return;
    ::chmod(pw.c_str(), 0600);
    display_ = first_free_display();
    port_ = free_loopback_port();
    process_ = ChildProcess::spawn({"/usr/bin/Xtigervnc", ":" + std::to_string(display_), "-geometry", "800x600",
                                    "-depth", "24", "-localhost", "yes", "-SecurityTypes", "VncAuth",
                                    "-PasswordFile", pw, "-rfbport", std::to_string(port_), "-AlwaysShared",
                                    "-nolisten", "tcp"},
                                   test_environment(dir_.path()), false, dir_.file("log"));
    // The socket shows that the display is up. The check of the listener's owner shows that the
    // port is held by this very process, as another program could have taken the port between
    // choosing it and starting the server.
    ready_ = eventually(
        [&] { return exists(x_socket(display_)) && computer::port_listener_belongs_to(port_, process_.pid()); });
  }
  // Ends the server with SIGTERM, which lets it remove its lock and socket, and waits up to five
  // seconds. The temporary folder with its log and password file is removed only after this body
  // has run.
  ~TestVncServer() {
    process_.kill(SIGTERM);
    process_.wait(std::chrono::seconds(5));
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  // The stream is closed before chmod, and chmod ignores the umask, so the file ends up with
  // exactly the mode asked for. The 0640 case depends on that.
  std::string write_file(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(dir_.file(name)) << content;
    ::chmod(dir_.file(name).c_str(), mode);
    return dir_.file(name);
  }

 private:
  TempDir dir_;
  int display_ = -1;
  uint16_t port_ = 0;
  ChildProcess process_;
  bool ready_ = false;
};

TEST_F(DesktopTest, VncAttachPasswordFileAndLimit) {
  TestVncServer vnc("s3cret!x");
  ASSERT_TRUE(vnc.ready());
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  const std::string port = std::to_string(vnc.port());
  auto open_vnc = [&](const std::string& file) {
    return command(host, {"open", "--backend", "vnc", "--port", port, "--password-file", file});
  };
  // Only the first line is the password; a longer one counts by its first 8 bytes.
  const std::string good = vnc.write_file("good", "s3cret!x\nnot this line\n", 0600);
  const std::string longer = vnc.write_file("longer", "s3cret!xTRAILING", 0600);
  // Differs in the eighth byte, the last one that counts, so a comparison that stopped any earlier
  // would let it in.
  const std::string wrong = vnc.write_file("wrong", "s3cret!y", 0600);
  const std::string shared = vnc.write_file("shared", "s3cret!x", 0640);
  // 8 password bytes, a newline and 1015 fillers make 1024 bytes, exactly the 1 KiB limit, which
  // is still accepted.
  const std::string big = vnc.write_file("big", "s3cret!x\n" + std::string(1015, '#'), 0600);
  ASSERT_EQ(fs::file_size(big), 1024u);

  Json first = open_vnc(good);
  ASSERT_FALSE(first.contains("failed")) << first.dump();
  EXPECT_EQ(first["backend"], "vnc");
  EXPECT_EQ(first["display"], nullptr);
  EXPECT_EQ(first["width"], 800);
  EXPECT_EQ(first["generation"], 2);
  EXPECT_TRUE(std::string(first["name"]).starts_with("VNC desktop on "));
  // An attached computer uses a server that is already running, so the host has no child processes
  // for it.
  EXPECT_TRUE(child_processes(host.process().pid()).empty());
  EXPECT_FALSE(open_vnc(longer).contains("failed"));
  EXPECT_FALSE(open_vnc(big).contains("failed"));
  EXPECT_EQ(open_vnc(wrong)["failed"], "VNC authentication failed");
  EXPECT_EQ(open_vnc(shared)["failed"], "Password file must be a private regular file, at most 1 KiB");
  EXPECT_EQ(command(host, {"open", "--backend", "vnc", "--port", "0"})["failed"],
            "vnc requires --port for a loopback VNC server or SSH forward");
  EXPECT_EQ(command(host, {"open", "--backend", "vnc", "--port", port})["failed"],
            "VNC needs password authentication (Apple Remote Desktop authentication is not supported; use Cua on "
            "macOS)");
  EXPECT_EQ(command(host, {"open", "--backend", "vnc", "--port", port, "--password-file", good, "--mode",
                           "background"})["failed"],
            "This computer has no background input: it is a VNC screen, where input always reaches whoever is at "
            "it. Use foreground input.");

  // Sixteen live computers at most, whatever their worktree; stopped ones do not count.
  std::vector<std::string> ids = {first["computer_id"]};
  // Three computers are live already, from the good, longer and big files; the refused opens don't
  // count. This loop adds 12, which makes 15, and the one from the other worktree makes 16.
  for (int i = 3; i < 15; ++i) {
    Json opened = open_vnc(good);
    ASSERT_FALSE(opened.contains("failed")) << i << opened.dump();
    ids.push_back(opened["computer_id"]);
  }
  TempDir other("qcw");
  Json sixteenth = outcome(host.command({"open", "--backend", "vnc", "--port", port, "--password-file", good},
                                        other.path()));
  ASSERT_FALSE(sixteenth.contains("failed")) << sixteenth.dump();
  EXPECT_EQ(open_vnc(good)["failed"], "Computer limit reached; stop an unused session");
  command(host, {"stop", "--id", ids[0]});
  EXPECT_FALSE(open_vnc(good).contains("failed"));
  // Fifteen opens from this worktree succeeded before the limit and one after it. The list
  // therefore includes the stopped computer, and it leaves out the one opened from the other
  // worktree.
  EXPECT_EQ(command(host, {"list"})["computers"].size(), 16u);
}

TEST_F(DesktopTest, FiftyOpenStopCyclesLeakNothing) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  const pid_t pid = host.process().pid();
  // The first cycle warms up what stays (the viewer grants' clock, libraries).
  Json warm = command(host, {"open", "--width", "320", "--height", "240"});
  ASSERT_FALSE(warm.contains("failed")) << warm.dump();
  command(host, {"stop", "--id", warm["computer_id"]});
  // Taken after the first cycle, so that what the host keeps for good is not counted as a leak.
  // The connection of the last reply may still be included, which is why the final check accepts a
  // lower count.
  const size_t descriptors = open_descriptor_count(pid);
  const int display = first_free_display();
  for (int i = 0; i < 50; ++i) {
    Json opened = command(host, {"open", "--width", "320", "--height", "240"});
    ASSERT_FALSE(opened.contains("failed")) << i << opened.dump();
    // Getting the same display in each round shows that stop has freed the lock and the socket
    // before it answers. A leftover would push the next open to a higher number.
    ASSERT_EQ(opened["display"], ":" + std::to_string(display)) << i;
    Json stopped = command(host, {"stop", "--id", opened["computer_id"]});
    ASSERT_EQ(stopped["state"], "stopped");
  }
  // The host closes each connection just after its reply.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count(pid) <= descriptors; }))
      << open_descriptor_count(pid) << " vs " << descriptors;
  EXPECT_TRUE(child_processes(pid).empty());
  EXPECT_FALSE(exists(lock_file(display)));
}

TEST(RfbStall, AStallInTheMiddleOfAFrameBreaksTheConnection) {
  FakeRfbServer server(Json::array({Json{{"frames", Json::array({Json::array({Json{{"stall", 12}}})})}}}));
  auto c = computer::connect_vnc(server.port(), "");
  ASSERT_EQ(c.index(), 0u);
  auto& conn = *std::get<0>(c);
  std::string png;
  // read_vnc_frame returns an error text, or nothing on success. The first read must fail for a
  // reason of its own, and the second must say the connection is lost: after half a frame the
  // position in the stream is unknown, so no later read could make sense of it.
  auto first = computer::read_vnc_frame(conn, &png);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, computer::kVncLostMessage);
  EXPECT_EQ(computer::read_vnc_frame(conn, &png).value_or(""), computer::kVncLostMessage);
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// PNG numbers are big-endian: the bytes 00 00 00 28 give 40. They are read as unsigned, because a
// plain char of 0x80 or more could turn negative and spoil the result. The caller makes sure that
// four bytes exist at the offset.
uint32_t ihdr_u32(const std::string& png, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(png.data() + offset);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Screenshots, exports, zoom, snapshot, proof, artifacts and view on one desktop.
TEST_F(DesktopTest, ObservationVerbs) {
  // The .git folder marks the worktree root, which exports from "sub" must resolve against. The
  // link "out" leads to a folder outside and is used further down for an escape through a link.
  fs::create_directories(worktree_.file(".git"));
  fs::create_directories(worktree_.file("sub"));
  TempDir outside("qco");
  ::symlink(outside.path().c_str(), worktree_.file("out").c_str());
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  Json opened = command(host, {"open", "--width", "640", "--height", "480"});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  const std::string dir = host.computer_home() + "/sessions/" + id;
  auto at = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), {"--id", id});
    return command(host, argv);
  };

  // Two screenshots: the size stays, so the generation does; the answer lacks its own artifact.
  Json first = at({"screenshot"});
  Json second = at({"screenshot"});
  EXPECT_EQ(second["generation"], opened["generation"]);
  // Each screenshot takes a new frame, so two of them raise the frame number by 2 while the
  // generation stays.
  EXPECT_EQ(second["frame_number"], opened["frame_number"].get<int>() + 2);
  EXPECT_EQ(second["artifacts"].size(), 1u);
  const Json artifact = second["artifact"];
  EXPECT_EQ(artifact["kind"], "screenshot");
  EXPECT_EQ(Json::parse(slurp(dir + "/session.json"))["artifacts"].size(), 2u);
  const std::string artifact_path = artifact["path"];
  EXPECT_EQ(artifact_path, dir + "/artifacts/" + std::string(artifact["artifact_id"]) + ".png");
  EXPECT_EQ(mode_of(artifact_path), 0600u);
  EXPECT_EQ(fs::file_size(artifact_path), artifact["bytes"].get<uint64_t>());

  // Exports: relative to the worktree root even from a subfolder, absolute as given.
  const std::string refused = "Cannot export screenshot (existing files are preserved): ";
  // Sends the subfolder as the working directory, so the host has to find the worktree root by
  // itself.
  auto from_sub = [&](const std::vector<std::string>& argv) {
    Json extra = Json::object();
    extra["cwd"] = worktree_.file("sub");
    std::vector<std::string> words = argv;
    words.insert(words.end(), {"--id", id});
    return outcome(host.command(words, "", extra));
  };
  Json exported = from_sub({"screenshot", "shot.png"});
  ASSERT_FALSE(exported.contains("failed")) << exported.dump();
  EXPECT_EQ(exported["exported_path"], worktree_.file("shot.png"));
  EXPECT_EQ(mode_of(worktree_.file("shot.png")), 0600u);
  EXPECT_EQ(slurp(worktree_.file("shot.png")), slurp(exported["artifact"]["path"]));
  // The reply leaves out its own artifact: this third screenshot lists 2, so 3 are stored. The
  // refused export below still stores its picture, which makes 4.
  const size_t stored = exported["artifacts"].size() + 1;
  Json again = from_sub({"screenshot", "shot.png"});
  EXPECT_EQ(std::string(again["failed"]).rfind(refused, 0), 0u) << again.dump();
  EXPECT_EQ(slurp(worktree_.file("shot.png")), slurp(exported["artifact"]["path"]));
  EXPECT_EQ(at({"artifacts"})["artifacts"].size(), stored + 1);  // the second artifact was still stored
  EXPECT_EQ(at({"screenshot", outside.file("abs.png")})["exported_path"], outside.file("abs.png"));
  EXPECT_TRUE(fs::exists(outside.file("abs.png")));
  // One path leaves by its dots, the other through the link, so comparing path text alone would
  // miss the second. An absolute path outside, as in the export above, is allowed.
  for (const char* escape : {"../escape.png", "out/escape.png"}) {
    EXPECT_EQ(at({"screenshot", escape})["failed"], refused + "the path leaves the worktree") << escape;
  }
  EXPECT_FALSE(fs::exists(outside.file("escape.png")));

  // zoom: four numbers, inside the frame, checked in 64 bits.
  const std::string needs = "zoom needs X Y WIDTH HEIGHT", outside_text = "Crop is outside screenshot";
  // The frame is 640 by 480. A crop at 600 with width 41 ends at 641, one past the edge.
  // 4294967295 plus 1 would wrap to 0 in 32 bits and seem to fit. A negative number counts as a
  // malformed argument, not as a crop outside.
  const std::vector<std::pair<std::vector<std::string>, std::string>> zooms = {
      {{"zoom", "1", "2", "3"}, needs},
      {{"zoom", "1", "2", "3", "4", "5"}, needs},
      {{"zoom", "1", "2", "-3", "4"}, needs},
      {{"zoom", "0", "0", "0", "10"}, outside_text},
      {{"zoom", "600", "0", "41", "10"}, outside_text},
      {{"zoom", "4294967295", "0", "1", "1"}, outside_text},
      {{"zoom", "0", "4294967295", "1", "1"}, outside_text},
  };
  for (const auto& [argv, text] : zooms) EXPECT_EQ(at(argv)["failed"], text) << argv.size();
  // Ends exactly at the right and bottom edges, 600 + 40 = 640 and 470 + 10 = 480, and must be
  // accepted.
  Json zoomed = at({"zoom", "600", "470", "40", "10"});
  ASSERT_FALSE(zoomed.contains("failed")) << zoomed.dump();
  EXPECT_EQ(zoomed["crop"], Json({{"x", 600}, {"y", 470}, {"width", 40}, {"height", 10}, {"scale", 1}}));
  const std::string crop = slurp(zoomed["artifact"]["path"]);
  // The width follows the 8-byte signature and the header chunk's length and type, 4 bytes each,
  // so it starts at 16 and the height at 20.
  EXPECT_EQ(ihdr_u32(crop, 16), 40u);
  EXPECT_EQ(ihdr_u32(crop, 20), 10u);
  // Bit depth 8 and colour type 2, plain RGB without alpha, then default compression, default
  // filter and no interlacing. The length of 5 is given because the text contains zero bytes.
  EXPECT_EQ(crop.substr(24, 5), std::string("\x08\x02\x00\x00\x00", 5));

  Json snapshot = at({"snapshot"});
  EXPECT_EQ(snapshot["snapshot"], Json({{"accessibility", false}, {"message", "Use screenshot coordinates for this VNC session"}}));
  EXPECT_EQ(at({"proof", "ls"})["failed"],
            "proof captures current evidence; run commands with launch, then verify and call proof");
  Json proof_record = at({"proof"});
  EXPECT_EQ(proof_record["kind"], "proof");
  Json proof = Json::parse(slurp(proof_record["path"]));
  EXPECT_EQ(proof["actions"], Json::array());
  EXPECT_EQ(proof["recording_fps"], 2);
  EXPECT_EQ(proof["screenshot"]["kind"], "screenshot");
  // The proof's copy of the computer ends with the screenshot taken for it. The proof file is not
  // in that copy; it shows up last in the artifact list afterwards.
  EXPECT_EQ(proof["computer"]["artifacts"].back(), proof["screenshot"]);
  Json artifacts = at({"artifacts"})["artifacts"];
  EXPECT_EQ(artifacts.back(), proof_record);

  // view: a grant per call; the 65th young grant is refused (open issued the first).
  std::set<std::string> tokens = {opened["viewer"]["token"]};
  for (int i = 0; i < 63; ++i) {
    Json viewed = at({"view"});
    ASSERT_TRUE(viewed.contains("viewer")) << i << viewed.dump();
    tokens.insert(std::string(viewed["viewer"]["token"]));
  }
  // The grant from open and 63 from view. A set drops duplicates, so a size of 64 also shows that
  // no token was given out twice.
  EXPECT_EQ(tokens.size(), 64u);
  EXPECT_EQ(at({"view"})["failed"], "Viewer limit reached");
  at({"stop"});
}

// launch on a desktop of its own: the program runs on the computer's display
// in the worktree with null streams and nothing else of the host, answers
// {display, pid} without a new generation, and is reaped when it ends.
TEST_F(DesktopTest, LaunchStartsProgramsOnTheDesktop) {
  // The host gets a bus address of its own, so that "unset" in the launched program shows the
  // variable was removed and not merely missing from the start.
  TestComputerHost host({"DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/quillmoret-host-bus"});
  ASSERT_TRUE(host.ready());
  Json opened = command(host, {"open", "--width", "640", "--height", "480"});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  const std::string display = opened["display"];
  const std::string g = std::to_string(opened["generation"].get<uint64_t>());
  const std::string authority = host.computer_home() + "/sessions/" + id + "/Xauthority";
  // The options go right after the verb, because everything behind "--" belongs to the program:
  // launch --id ... --generation ... -- sh -c ...
  auto at = [&](std::vector<std::string> words) {
    words.insert(words.begin() + 1, {"--id", id, "--generation", g});
    return command(host, words);
  };

  const std::string seen = worktree_.file("seen");
  // Writes to seen.tmp and renames it, so the test can't read a half-written file. The form with
  // "-unset" prints that word only if the variable does not exist, not if it is empty. exec turns
  // the shell into sleep under the same pid, which the checks below follow.
  const std::string script = "printf '%s|%s|%s|%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"${DBUS_SESSION_BUS_ADDRESS-unset}\" "
                             "\"$(pwd -P)\" > seen.tmp && mv seen.tmp seen && exec sleep 120";
  Json launched = at({"launch", "--", "sh", "-c", script});
  ASSERT_FALSE(launched.contains("failed")) << launched.dump();
  ASSERT_EQ(launched.size(), 2u) << launched.dump();
  EXPECT_EQ(launched["display"], display);
  const pid_t sh = launched["pid"].get<pid_t>();
  ASSERT_TRUE(eventually([&] { return exists(seen); }, std::chrono::seconds(60)));
  // pwd -P prints the path with links resolved, so the worktree path is made canonical before
  // comparing.
  EXPECT_EQ(slurp(seen), display + "|" + authority + "|unset|" + fs::canonical(worktree_.path()).string() + "\n");
  const std::string proc = "/proc/" + std::to_string(sh);
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code e;
        return fs::read_symlink(proc + "/exe", e).filename() == "sleep";
      },
      std::chrono::seconds(60)));
  // Right after the exec the loader may still hold its cache file open.
  const std::set<std::string> null_streams = {"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  std::set<std::string> descriptors;
  // The result is not used: the comparison after it fails with the actual set of descriptors,
  // which says more than a timeout.
  eventually(
      [&] {
        descriptors.clear();
        std::error_code e;
        for (const auto& entry : fs::directory_iterator(proc + "/fd", e)) {
          descriptors.insert(entry.path().filename().string() + "=" + fs::read_symlink(entry.path(), e).string());
        }
        return descriptors == null_streams;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(descriptors, null_streams);
  // Ignored and blocked signals carry over through exec, so the two zero masks show that the
  // program inherits no such settings from the host.
  const std::string status = slurp(proc + "/status");
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  ::kill(sh, SIGTERM);
  // A zombie keeps its /proc entry until the parent waits for it, so the entry going away shows
  // that the host reaped the process and not just that it ended.
  EXPECT_TRUE(eventually([&] { return !exists(proc); }, std::chrono::seconds(60))) << "left a zombie";

  launched = at({"launch", "--", "xterm", "-e", "top"});
  ASSERT_FALSE(launched.contains("failed")) << launched.dump();
  const pid_t xterm = launched["pid"].get<pid_t>();
  // The pid is that of the program itself, with its arguments untouched and no shell in between.
  EXPECT_EQ(process_arguments(xterm), (std::vector<std::string>{"xterm", "-e", "top"}));
  // Launching does not raise the generation, which is why the one number taken after open is still
  // accepted by the later calls.
  EXPECT_EQ(command(host, {"status", "--id", id})["generation"], opened["generation"]);

  EXPECT_EQ(at({"launch"})["failed"], "launch needs a program after --");
  EXPECT_EQ(at({"windows"})["failed"], "This computer shows one screen; windows are listed on a Mac through CuaDriver");
  EXPECT_EQ(at({"window", "desktop"})["failed"],
            "This computer shows one screen; choosing a window needs a Mac through CuaDriver");
  // The program belongs to the desktop: it ends with the display and is reaped.
  command(host, {"stop", "--id", id});
  EXPECT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(xterm)); }, std::chrono::seconds(60)));
}

TEST_F(DesktopTest, LaunchIsRefusedOnAnAttachedVncServer) {
  TestVncServer vnc("s3cret!x");
  ASSERT_TRUE(vnc.ready());
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  Json opened = command(host, {"open", "--backend", "vnc", "--port", std::to_string(vnc.port()), "--password-file",
                               vnc.write_file("pw", "s3cret!x", 0600)});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  // The id, the generation and the program are all valid here, so the attached backend is the only
  // reason left for the refusal.
  EXPECT_EQ(command(host, {"launch", "--id", id, "--generation", std::to_string(opened["generation"].get<uint64_t>()),
                           "--", "xterm"})["failed"],
            "launch -- PROGRAM runs programs on managed Linux desktops. On a Mac, start an app in the background "
            "with launch --app NAME.");
  command(host, {"stop", "--id", id});
}

}  // namespace
}  // namespace qm::test
