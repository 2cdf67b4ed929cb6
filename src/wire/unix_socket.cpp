/*
 * Builds Unix socket addresses and opens both ends of a stream connection: a client connect and an
 * owner-only listener. Both ends use one address builder, so an overlong path fails in either.
 * Errors come back as an errno value or as text, and the caller owns a returned descriptor.
 */
#include "wire/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/scoped_fd.h"

namespace qm {

bool unix_socket_address(const std::string& path, sockaddr_un* addr, int* errnum) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The terminating NUL needs a byte too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr->sun_path) {
    *errnum = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int connect_unix_socket(const std::string& path, int* errnum) {
  sockaddr_un addr{};
  if (!unix_socket_address(path, &addr, errnum)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *errnum = errno;
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // errno is stored before close, which could overwrite it.
  if (r != 0) {
    *errnum = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}


bool socket_accepts_connections(const std::string& path) {
  int e = 0;
  int fd = connect_unix_socket(path, &e);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string default_socket_path() {
  const char* home = std::getenv("HOME");
  std::string base = (home && to_valid_utf8(home) == home) ? std::string(home) : std::string(".");
  return base + "/.quillmoret/quillmoret-dev-server.sock";
}

std::variant<int, std::string> bind_private_unix_listener(const std::string& path,
                                                          std::string_view bind_failure_prefix) {
  struct stat st {};
  // lstat looks at a symlink itself, so even a link to a socket is refused. An old socket file has
  // to go first because bind fails on an existing path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return "Refusing to replace " + path + ": it is not a socket of this user";
    }
    if (::unlink(path.c_str()) != 0) return os_error_text(errno);
  } else if (errno != ENOENT) {
    return os_error_text(errno);
  }
  sockaddr_un addr{};
  int e = 0;
  if (!unix_socket_address(path, &addr, &e)) return std::string(bind_failure_prefix) + os_error_text(e);
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::string(bind_failure_prefix) + os_error_text(errno);
  // The umask belongs to the whole process, so it is narrowed for bind alone and restored before
  // the result is checked. It keeps the socket file closed to others in the time before chmod.
  mode_t old_mask = ::umask(077);
  int r = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (r != 0) return std::string(bind_failure_prefix) + os_error_text(bind_errno);
  if (::listen(fd.get(), 128) != 0) return std::string(bind_failure_prefix) + os_error_text(errno);
  if (::chmod(path.c_str(), 0600) != 0) return os_error_text(errno);
  return fd.release();
}

}  // namespace qm
