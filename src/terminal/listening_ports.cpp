/*
 * Finds the TCP ports that processes started from a client's terminals listen on. listening_ports
 * takes a process snapshot, walks the process tree of each terminal to attribute pids to it, and
 * remembers them in the cache for the next scan. The sockets come from /proc, by matching inodes
 * in the kernel's TCP tables with the descriptors of those pids; if that fails, lsof is asked
 * instead, and only when both fail does the caller get an error. merge_port then reduces the
 * findings to one address per terminal, pid and port. The cache is shared between calls and needs
 * its lock held throughout a scan.
 */
#include "terminal/listening_ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/text.h"
#include "terminal/process_table.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"

namespace qm::terminal {
namespace {

// The whole text must be a number that fits T: an empty text, a trailing character or an overflow
// gives nothing. So "8080" parses as a uint16_t port, while "70000" and "80x" don't.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The caller's candidates, the usual places, then the search path.
std::optional<std::string> find_lsof(const PortScanSources& sources) {
  for (const auto& c : sources.lsof_candidates) {
    if (is_executable_file(c)) return c;
  }
  for (const char* c : {"/usr/sbin/lsof", "/usr/bin/lsof", "/usr/local/bin/lsof", "/opt/homebrew/bin/lsof"}) {
    if (is_executable_file(c)) return std::string(c);
  }
  return search_path_for_program("lsof");
}

// One process credited to one terminal. The same pid can appear once for each of several
// terminals, which is why the pid maps below hold lists.
struct Attributed {
  std::string terminal_id;
  std::string name;
  int32_t pid;
};

using PortKey = std::tuple<std::string, int32_t, uint16_t>;

void merge_port(std::map<PortKey, ListeningPort>& kept, ListeningPort port) {
  PortKey key{port.terminal_id, port.pid, port.port};
  auto it = kept.find(key);
  if (it == kept.end()) {
    kept.emplace(std::move(key), std::move(port));
  } else if (classify_listen_address(port.address) < classify_listen_address(it->second.address)) {
    it->second = std::move(port);
  }
}

// Ports of the attributed processes through /proc; an error text when the
// descriptor tables cannot be read.
std::variant<std::vector<ListeningPort>, std::string> inspect_procfs(
    const std::map<int32_t, std::vector<const Attributed*>>& by_pid, const PortScanSources& sources) {
  std::string tcp, tcp6;
  if (int e = read_file(sources.proc_root + "/net/tcp", tcp)) return "failed to read /proc/net/tcp: " + os_error_text(e);
  // A missing tcp6 table means that the host runs without IPv6, so it counts as empty.
  if (int e = read_file(sources.proc_root + "/net/tcp6", tcp6); e && e != ENOENT) {
    return "failed to read /proc/net/tcp6: " + os_error_text(e);
  }
  auto v4 = read_listening_sockets(tcp, false);
  auto v6 = read_listening_sockets(tcp6, true);
  std::vector<ListeningPort> out;
  // With no listening socket on the host there is nothing to match, so the descriptor folders are
  // not opened and lsof is not tried.
  if (v4.empty() && v6.empty()) return out;
  std::unordered_map<uint64_t, ListeningSocket> by_inode;
  for (auto& s : v4) by_inode[s.inode] = s;
  for (auto& s : v6) by_inode[s.inode] = s;
  bool any_read = false;
  for (const auto& [pid, procs] : by_pid) {
    const std::string fd_dir = sources.proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) {
      // The process ended after the snapshot, so it is skipped. Other errors, such as a denied
      // permission, end the whole attempt and let the caller turn to lsof.
      if (errno == ENOENT) continue;
      return "failed to read " + fd_dir + ": " + os_error_text(errno);
    }
    bool complete = true;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (!ent) {
        if (errno != 0 && errno != ENOENT) {
          int e = errno;
          ::closedir(dir);
          return "failed while reading " + fd_dir + ": " + os_error_text(e);
        }
        // ENOENT here means that the process went away during the listing, so its table does not
        // count as read in full.
        if (errno == ENOENT) complete = false;
        break;
      }
      if (ent->d_name[0] == '.') continue;
      const std::string link = fd_dir + "/" + ent->d_name;
      char target[256];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n < 0) {
        // The descriptor was closed between the listing and this call, which is normal for a
        // running process.
        if (errno == ENOENT) continue;
        int e = errno;
        ::closedir(dir);
        return "failed to inspect fd for pid " + std::to_string(pid) + ": " + os_error_text(e);
      }
      // readlink adds no terminating NUL, so the length must come from its return value.
      std::string_view t(target, static_cast<size_t>(n));
      // A socket's link reads like "socket:[12345]": 8 characters before the inode and 1 after it,
      // so for this text of 14 the number is the 5 characters from offset 8. Pipes, files and
      // other descriptors are passed over.
      if (t.size() < 9 || t.substr(0, 8) != "socket:[" || t.back() != ']') continue;
      auto inode = parse_number<uint64_t>(t.substr(8, t.size() - 9));
      if (!inode) continue;
      auto sock = by_inode.find(*inode);
      if (sock == by_inode.end()) continue;
      for (const Attributed* a : procs) {
        out.push_back({a->terminal_id, pid, sock->second.port, sock->second.address, a->name});
      }
    }
    ::closedir(dir);
    if (complete) any_read = true;
  }
  // If no table was read to its end, an empty list would wrongly say that nothing listens, so this
  // is reported as a failure and lsof gets its turn.
  if (!any_read) return std::string("could not inspect any attributed process fd table");
  return out;
}

std::variant<std::vector<ListeningPort>, std::string> inspect_lsof(
    const std::map<int32_t, std::vector<const Attributed*>>& by_pid, const PortScanSources& sources) {
  if (!sources.allow_lsof) return std::string("lsof was not found in the server PATH");
  auto lsof = find_lsof(sources);
  if (!lsof) return std::string("lsof was not found in the server PATH");
  std::string pids;
  for (const auto& [pid, procs] : by_pid) {
    if (!pids.empty()) pids += ',';
    pids += std::to_string(pid);
  }
  // "-a" joins the conditions with "and"; without it lsof would list the files of these pids plus
  // the listeners of all others. "-nP" keeps addresses and ports numeric, as parse_lsof_output
  // can't read a port given as a service name.
  auto run = run_command_capture({*lsof, {"-nP", "-a", "-p", pids, "-iTCP", "-sTCP:LISTEN", "-Fpcn"}, {}});
  if (!run) return "failed to run lsof: " + run.error().message;
  const CapturedCommand& captured = *run;
  const bool exited = WIFEXITED(captured.wait_status);
  const int code = exited ? WEXITSTATUS(captured.wait_status) : -1;
  // lsof also exits with 1 when it finds nothing for a requested pid, so that code is accepted and
  // the output is read as usual. Death by a signal or a different code is a failure.
  if (!exited || (code != 0 && code != 1)) {
    return "lsof failed: " + std::string(trim_ascii(to_valid_utf8(captured.stderr_bytes)));
  }
  std::vector<ListeningPort> out;
  for (const auto& l : parse_lsof_output(to_valid_utf8(captured.stdout_bytes))) {
    auto it = by_pid.find(l.pid);
    if (it == by_pid.end()) continue;
    for (const Attributed* a : it->second) {
      out.push_back({a->terminal_id, l.pid, l.port, l.address, l.command.empty() ? a->name : l.command});
    }
  }
  return out;
}

}  // namespace

Json listening_port_to_json(const ListeningPort& p) {
  return Json{{"terminalId", p.terminal_id}, {"pid", p.pid}, {"port", p.port},
              {"address", p.address}, {"processName", p.process_name}};
}

std::shared_ptr<ListeningPortCache> new_listening_port_cache() { return std::make_shared<ListeningPortCache>(); }

// Reads one row of /proc/net/tcp or tcp6, and gives nothing for the heading, for sockets in states
// other than listening ("0A") and for malformed rows. For example, the local address
// "0100007F:1F90" has the port 0x1F90 = 8080 and the bytes 01 00 00 7F, which reversed are
// 127.0.0.1.
std::optional<ListeningSocket> parse_proc_net_tcp_line(std::string_view line, bool ipv6) {
  auto words = split_ascii_whitespace(line);
  if (words.size() < 10) return std::nullopt;
  if (words[3] != "0A") return std::nullopt;
  std::string_view local = words[1];
  auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_number<uint16_t>(local.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  std::string_view hex = local.substr(0, colon);
  const size_t want = ipv6 ? 32 : 8;
  if (hex.size() != want) return std::nullopt;
  unsigned char bytes[16];
  for (size_t i = 0; i < want / 2; ++i) {
    auto b = parse_number<uint8_t>(hex.substr(i * 2, 2), 16);
    if (!b) return std::nullopt;
    bytes[i] = *b;
  }
  // The kernel prints addresses as 32-bit words in host order, so on a little-endian machine each
  // group of four bytes is backwards. An IPv6 address has four such groups, which are reversed one
  // by one and stay in place.
  for (size_t g = 0; g < want / 2; g += 4) std::reverse(bytes + g, bytes + g + 4);
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text)) return std::nullopt;
  auto inode = parse_number<uint64_t>(words[9]);
  if (!inode) return std::nullopt;
  return ListeningSocket{text, *port, *inode};
}

// Rows that don't parse are dropped silently, which also removes the heading. A last row without a
// newline is still read.
std::vector<ListeningSocket> read_listening_sockets(std::string_view table, bool ipv6) {
  std::vector<ListeningSocket> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    if (auto s = parse_proc_net_tcp_line(table.substr(start, end - start), ipv6)) out.push_back(std::move(*s));
    start = end + 1;
  }
  return out;
}

int classify_listen_address(std::string_view a) {
  if (a == "127.0.0.1") return 0;
  if (a == "::1") return 1;
  if (a == "0.0.0.0" || a == "*") return 2;
  if (a == "::") return 3;
  if (a.size() > 15) return 5;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = a.find('.', i);
    std::string_view part = a.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return 5;
    for (char c : part) {
      if (c < '0' || c > '9') return 5;
    }
    // The checks above leave one to three digits, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(part)) > 255) return 5;
    ++parts;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts == 4 ? 4 : 5;
}

std::vector<LsofListener> parse_lsof_output(std::string_view text) {
  std::vector<LsofListener> out;
  std::optional<int32_t> pid;
  std::string command;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const char tag = line[0];
    std::string_view value = line.substr(1);
    if (tag == 'p') {
      // A pid that doesn't parse clears the current one, so the names after it are not credited to
      // the previous process.
      pid = parse_number<int32_t>(value);
    } else if (tag == 'c') {
      command = std::string(value);
    } else if (tag == 'n' && pid) {
      std::string_view v = trim_ascii(value);
      if (v.substr(0, 4) == "TCP ") v.remove_prefix(4);
      // The last colon separates the port, since IPv6 addresses contain colons too: "[::1]:8080"
      // splits into "[::1]" and 8080, and the brackets are then removed.
      auto colon = v.rfind(':');
      if (colon == std::string_view::npos) continue;
      auto port = parse_number<uint16_t>(v.substr(colon + 1));
      if (!port) continue;
      std::string_view host = v.substr(0, colon);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      out.push_back({host == "*" ? std::string("0.0.0.0") : std::string(host), command, *pid, *port});
    }
  }
  return out;
}

Result<std::vector<ListeningPort>> listening_ports(
    ListeningPortCache& cache, const std::string& client_id,
    const std::vector<std::pair<std::string, int32_t>>& terminals, const PortScanSources& sources) {
  // Forget terminals of this client that are gone.
  std::set<std::string> live;
  for (auto& [id, pid] : terminals) live.insert(id);
  // This runs before the early return below, so that closing the last terminal also clears its
  // entries. Entries of other clients are left alone.
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    if (it->first.first == client_id && !live.count(it->first.second)) it = cache.entries.erase(it);
    else ++it;
  }
  if (terminals.empty()) return std::vector<ListeningPort>{};

  auto taken = sources.proc_root == "/proc" ? take_process_table() : scan_proc_processes(sources.proc_root);
  if (auto* err = std::get_if<std::string>(&taken)) return Result<std::vector<ListeningPort>>::failure(*err);
  const ProcessTable& table = std::get<ProcessTable>(taken);
  // These pointers lead into the table held by `taken`, which therefore has to live until the walk
  // is done.
  std::unordered_map<int32_t, const ProcessEntry*> by_pid;
  std::unordered_map<int32_t, std::vector<int32_t>> children;
  for (const auto& e : table) {
    by_pid[e.pid] = &e;
    children[e.ppid].push_back(e.pid);
  }
  for (auto& [ppid, list] : children) std::sort(list.begin(), list.end());

  std::vector<Attributed> attributed;
  for (const auto& [terminal_id, child_pid] : terminals) {
    // The walk starts from the terminal's child and from the members of the session it leads,
    // which catches processes whose parent has exited but which stayed in the session.
    std::vector<int32_t> roots{child_pid};
    for (const auto& e : table) {
      if (e.sid == child_pid) roots.push_back(e.pid);
    }
    auto key = std::make_pair(client_id, terminal_id);
    if (auto cached = cache.entries.find(key); cached != cache.entries.end()) {
      // Processes remembered from the last scan are starting points too. If shell 100 ran 200,
      // which ran server 300 in a new session, and 200 then exits, 300 is no longer reachable from
      // 100, but its cached entry still leads to it. The start marker must match, or a new process
      // with a reused pid would be credited to the terminal.
      for (const auto& [marker, pid] : cached->second) {
        auto e = by_pid.find(pid);
        if (e != by_pid.end() && e->second->start_marker == marker) roots.push_back(pid);
      }
    }
    std::set<std::pair<std::string, int32_t>> seen;
    std::unordered_set<int32_t> visited;
    std::deque<int32_t> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
      int32_t pid = queue.front();
      queue.pop_front();
      // The starting points overlap with each other's descendants, so a pid can be queued more
      // than once; the visited set counts it once and also ends any loop in the parent links.
      if (!visited.insert(pid).second) continue;
      auto e = by_pid.find(pid);
      if (e == by_pid.end()) continue;
      seen.emplace(e->second->start_marker, pid);
      attributed.push_back({terminal_id, e->second->name, pid});
      if (auto c = children.find(pid); c != children.end()) {
        for (int32_t child : c->second) queue.push_back(child);
      }
    }
    // The entry is replaced, not extended, so processes that have ended drop out of the cache.
    cache.entries[key] = std::move(seen);
  }
  std::sort(attributed.begin(), attributed.end(), [](const Attributed& a, const Attributed& b) {
    return std::tie(a.terminal_id, a.pid) < std::tie(b.terminal_id, b.pid);
  });
  if (attributed.empty()) return std::vector<ListeningPort>{};

  // The groups point into `attributed`, which must not grow or be sorted from here on.
  std::map<int32_t, std::vector<const Attributed*>> grouped;
  for (const auto& a : attributed) grouped[a.pid].push_back(&a);

  std::vector<ListeningPort> found;
  auto procfs = inspect_procfs(grouped, sources);
  if (auto* ports = std::get_if<std::vector<ListeningPort>>(&procfs)) {
    found = std::move(*ports);
  } else {
    auto lsof = inspect_lsof(grouped, sources);
    if (auto* err = std::get_if<std::string>(&lsof)) {
      return Result<std::vector<ListeningPort>>::failure("failed to inspect listening sockets via procfs (" +
                                                        std::get<std::string>(procfs) + ") or lsof (" + *err + ")");
    }
    found = std::move(std::get<std::vector<ListeningPort>>(lsof));
  }
  // The map also sets the order of the result: by terminal id, then pid, then port.
  std::map<PortKey, ListeningPort> kept;
  for (auto& p : found) merge_port(kept, std::move(p));
  std::vector<ListeningPort> out;
  out.reserve(kept.size());
  for (auto& [key, p] : kept) out.push_back(std::move(p));
  return out;
}

Result<std::vector<ListeningPort>> client_listening_ports(TerminalRegistry& registry, ListeningPortCache& cache,
                                                          const std::string& client_id) {
  // The ids and pids are copied out so that the registry is free during the slow scan and the two
  // locks are never held together. Scans that share a cache run one after another.
  std::vector<std::pair<std::string, int32_t>> terminals;
  {
    auto content = registry.lock();
    terminals = live_terminal_processes(*content, client_id);
  }
  std::lock_guard<std::mutex> guard(cache.lock);
  return listening_ports(cache, client_id, terminals);
}

}  // namespace qm::terminal
