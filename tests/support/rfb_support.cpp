/*
 * Supports display tests with a scripted RFB server, decoders for what was sent and drawn, and
 * queries on displays, ports and processes. FakeRfbServer starts a Python program, learns its port
 * from the first output line and later reads back each connection's bytes from a hex log;
 * rfb_client_messages() turns such bytes into short readable strings. The process helpers read
 * /proc and so give a snapshot that may be outdated at once.
 */
#include "support/rfb_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qm::test {

namespace {

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

}  // namespace

FakeRfbServer::FakeRfbServer(const Json& scripts, const std::string& program)
    : dir_("qrfb"), connections_(scripts.size()) {
  process_ = ChildProcess::spawn({"/usr/bin/python3", program, scripts.dump(), dir_.file("client.hex")},
                                 test_environment(dir_.path()), true);
  // Blocks until the server prints its port; output that ends without a line leaves port_ at 0.
  const std::string line = read_line(process_.stdout_fd());
  port_ = line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line));
}

std::string FakeRfbServer::client_bytes(size_t index) {
  const std::string log = dir_.file("client.hex." + std::to_string(index));
  // The log of a connection appears when the server is done with it.
  if (index + 1 >= connections_) {
    process_.wait(std::chrono::seconds(40));
  } else {
    eventually([&] { return path_exists(log); }, std::chrono::seconds(40));
  }
  std::string hex = slurp(log);
  std::string out;
  // Two digits make one byte, and a lone last character such as a newline is ignored: "0aff\n"
  // gives 0a and ff.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::optional<DecodedPng> decode_png(std::string_view png) {
  // A PNG starts with an 8-byte signature and the IHDR chunk of 4 + 4 + 13 + 4 bytes, 33 in all.
  // The 13 data bytes therefore begin at offset 16, where ihdr is taken below.
  if (png.size() < 33) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // libpng converts whatever the file holds to three bytes a pixel, so a 4 by 2 image fills 24
  // bytes.
  image.format = PNG_FORMAT_RGB;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.ihdr = std::string(png.substr(16, 13));
  return out;
}

std::vector<std::string> rfb_client_messages(const std::string& sent) {
  // The explicit length is needed because the mark contains zero bytes, at which a plain C string
  // would end.
  static const std::string setup_end("\x02\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff\x21", 12);
  std::vector<std::string> out;
  size_t pos = sent.find(setup_end);
  if (pos == std::string::npos) return {"no set-up"};
  pos += setup_end.size();
  auto byte = [&](size_t i) { return static_cast<uint8_t>(sent[i]); };
  char buf[64];
  while (pos < sent.size()) {
    const uint8_t type = byte(pos);
    if (type == 4 && pos + 8 <= sent.size()) {
      // Numbers are big-endian: 04 01 00 00 00 00 ff 0d becomes "k+ff0d". The top byte is widened
      // first because shifting it by 24 could overflow an int.
      const uint32_t keysym = (uint32_t(byte(pos + 4)) << 24) | (byte(pos + 5) << 16) | (byte(pos + 6) << 8) | byte(pos + 7);
      std::snprintf(buf, sizeof buf, "k%c%x", byte(pos + 1) ? '+' : '-', keysym);
      pos += 8;
    } else if (type == 5 && pos + 6 <= sent.size()) {
      // For example, 05 01 00 0a 00 14 becomes "p1@10,20".
      std::snprintf(buf, sizeof buf, "p%u@%u,%u", byte(pos + 1), (byte(pos + 2) << 8) | byte(pos + 3),
                    (byte(pos + 4) << 8) | byte(pos + 5));
      pos += 6;
    } else if (type == 3 && pos + 10 <= sent.size()) {
      std::snprintf(buf, sizeof buf, "f");
      pos += 10;
    } else {
      // An unknown type or a cut-off message has no usable length, so decoding cannot continue
      // past it.
      out.push_back("junk");
      break;
    }
    out.emplace_back(buf);
  }
  return out;
}

DisplayTestLock::DisplayTestLock() {
  // The lock lasts as long as the open file does, so close-on-exec matters: a child that inherited
  // the descriptor would keep it held. If the open fails, the test goes on without the lock.
  fd_ = ::open("/tmp/quillmoret-test-x-displays.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DisplayTestLock::~DisplayTestLock() {
  if (fd_ >= 0) ::close(fd_);
}

int first_free_display(int from) {
  // A display counts as taken if either its lock file or its socket exists. Nothing is reserved,
  // so hold a DisplayTestLock until the display is in use.
  for (int n = from; n <= 999; ++n) {
    if (!path_exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !path_exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      return n;
    }
  }
  return -1;
}

uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Port 0 lets the kernel choose, and getsockname() tells which port it took. The result is 0 on
  // failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::pair<pid_t, std::string>> child_processes(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name may itself contain spaces and parentheses, so the last ')' ends it: "81 (a) b) S
    // 17" gives name "a) b", state S and parent 17. A process that vanished leaves an empty line
    // and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid || state == "Z") continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    out.emplace_back(static_cast<pid_t>(std::stoi(name)), comm);
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::string all = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    // Arguments end in zero bytes, so empty ones are kept: "sh\0\0" gives "sh" and "".
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

size_t open_descriptor_count(pid_t pid) {
  size_t n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (struct dirent* e = ::readdir(dir)) {
    // Skips "." and "..". For the calling process itself, the count includes the descriptor opened
    // here.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace qm::test
