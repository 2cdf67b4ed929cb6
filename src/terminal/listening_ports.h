// TCP ports listened on by the processes started from a client's terminals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "terminal/terminal_registry.h"

namespace qm::terminal {

struct ListeningPort {
  std::string terminal_id;
  int32_t pid = 0;
  uint16_t port = 0;
  std::string address;
  std::string process_name;
};

Json listening_port_to_json(const ListeningPort& port);

struct ListeningSocket {
  std::string address;
  uint16_t port = 0;
  uint64_t inode = 0;
};

// The processes seen in each terminal's tree at its last scan, so that a
// server that left the tree (re-parented, setsid) is still attributed to it.
class ListeningPortCache {
 public:
  std::mutex lock;
  // (client id, terminal id) -> {(start marker, pid)}
  std::map<std::pair<std::string, std::string>, std::set<std::pair<std::string, int32_t>>> entries;
};

std::shared_ptr<ListeningPortCache> new_listening_port_cache();

// Where a scan reads the host's state; tests point it at fixtures.
struct PortScanSources {
  std::string proc_root = "/proc";
  // Extra lsof candidates tried before the usual places (tests).
  std::vector<std::string> lsof_candidates;
  bool allow_lsof = true;
};

// The scan; the caller holds `cache.lock`. `terminals` are (terminal id,
// child pid) pairs sorted by terminal id.
Result<std::vector<ListeningPort>> listening_ports(
    ListeningPortCache& cache, const std::string& client_id,
    const std::vector<std::pair<std::string, int32_t>>& terminals, const PortScanSources& sources = {});

// The ports of the caller's live terminals: reads them under the registry
// lock, then scans under `cache.lock` once the registry lock is released.
Result<std::vector<ListeningPort>> client_listening_ports(TerminalRegistry& registry, ListeningPortCache& cache,
                                                          const std::string& client_id);

std::optional<ListeningSocket> parse_proc_net_tcp_line(std::string_view line, bool ipv6);
std::vector<ListeningSocket> read_listening_sockets(std::string_view table, bool ipv6);
int classify_listen_address(std::string_view address);

// Reads lsof's `-Fpcn` output into listeners (address, command, pid, port).
struct LsofListener {
  std::string address;
  std::string command;
  int32_t pid = 0;
  uint16_t port = 0;
};
std::vector<LsofListener> parse_lsof_output(std::string_view text);

}  // namespace qm::terminal
