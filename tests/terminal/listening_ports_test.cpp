/*
 * Checks how listening TCP sockets are read, ranked and attributed to a terminal's process tree.
 * The parser tests feed fixed procfs and lsof text; the later ones scan real listening children or
 * a fixture directory through listening_ports. That call takes a cache, a client id and the
 * terminals with their root pids, and its cache carries findings from one call to the next.
 * Several addresses of one process and port come back as a single entry with the preferred
 * address.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_client.h"
#include "terminal/listening_ports.h"
#include "terminal/process_table.h"

namespace qm::terminal {
namespace {

TEST(ProcNetTcp, ParsesListeningLinesOnly) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1\n"
      "   2: 0100007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 99 1\n";
  auto s = read_listening_sockets(v4, false);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].address, "127.0.0.1");
  EXPECT_EQ(s[0].port, 8080);
  EXPECT_EQ(s[0].inode, 4242u);
  EXPECT_EQ(s[1].address, "0.0.0.0");
  // An IPv6 address is four 32-bit words, each byte-swapped on its own: the last word 01000000
  // reads as 00000001, giving ::1.
  const std::string v6 =
      "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1000 0 77 1\n"
      "   1: 0000000000000000FFFF00000100007F:0BB9 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1000 0 78 1\n"
      "   2: 00000000000000000000000000000000:0BBA 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1000 0 79 1\n";
  auto s6 = read_listening_sockets(v6, true);
  ASSERT_EQ(s6.size(), 3u);
  EXPECT_EQ(s6[0].address, "::1");
  EXPECT_EQ(s6[1].address, "::ffff:127.0.0.1");
  EXPECT_EQ(s6[2].address, "::");
  // An IPv6 row is refused when read as IPv4, since its address is too long.
  EXPECT_FALSE(parse_proc_net_tcp_line(v6.substr(0, v6.find('\n')), false));
}

TEST(ListenAddress, Classes) {
  // Lower classes are preferred when one port has several addresses. Class 5 takes what is left:
  // malformed IPv4 such as a leading zero, 256 or three parts, and IPv6 other than ::1 and ::, the
  // mapped loopback included.
  const std::pair<const char*, int> cases[] = {
      {"127.0.0.1", 0}, {"::1", 1}, {"0.0.0.0", 2}, {"*", 2}, {"::", 3}, {"10.1.2.3", 4},
      {"10.01.2.3", 5}, {"256.1.1.1", 5}, {"fe80::1", 5}, {"1.2.3", 5}, {"::ffff:127.0.0.1", 5},
  };
  for (auto& [addr, cls] : cases) EXPECT_EQ(classify_listen_address(addr), cls) << addr;
}

TEST(Lsof, FieldOutput) {
  // Three of the five n lines survive: the port x is not a number, and the block with the bad pid
  // loses its address too.
  auto l = parse_lsof_output("p100\ncnode\nf3\nnTCP *:3000\nn[::1]:3001\np200\nn127.0.0.1:x\nn127.0.0.1:4000\npbad\nn1.2.3.4:5\n");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].address, "0.0.0.0");
  EXPECT_EQ(l[0].command, "node");
  EXPECT_EQ(l[1].address, "::1");
  EXPECT_EQ(l[2].pid, 200);
  EXPECT_EQ(l[2].command, "node");  // a block without its own c line keeps the last command
}

// A child that listens on the given loopback addresses of one port and waits.
struct Listener {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit Listener(bool both_families, bool detach = false) {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int one = 1;
    ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for the IPv6
    // socket and the test.
    EXPECT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(v4, 1);
    int v6 = -1;
    if (both_families) {
      // IPV6_V6ONLY lets the IPv6 wildcard share the port with the IPv4 one. If that bind fails,
      // the IPv4 listener remains and the test still expects one entry.
      v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 b{};
      b.sin6_family = AF_INET6;
      b.sin6_addr = in6addr_any;
      b.sin6_port = htons(port);
      if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) ::listen(v6, 1);
    }
    // Both sockets listen before the fork, so the child holds them from its start. The parent
    // closes its own copies afterwards, leaving the child as the holder the scan should find.
    pid = ::fork();
    if (pid == 0) {
      if (detach) ::setsid();
      ::pause();
      ::_exit(0);
    }
    ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
  ~Listener() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ListeningPorts, ReportsTheTreeOnceWithThePreferredAddress) {
  Listener server(/*both_families=*/true);
  ListeningPortCache cache;
  // This test process plays the terminal's shell: the listener is its child.
  auto result = listening_ports(cache, "app", {{"term-1", ::getpid()}});
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto& ports = result.value();
  int seen = 0;
  for (auto& p : ports) {
    if (p.pid == server.pid && p.port == server.port) {
      ++seen;
      EXPECT_EQ(p.address, "0.0.0.0");
      EXPECT_EQ(p.terminal_id, "term-1");
    }
  }
  EXPECT_EQ(seen, 1);
}

TEST(ListeningPorts, CacheKeepsAServerThatLeftTheTreeAndForgetsClosedTerminals) {
  Listener server(/*both_families=*/false, /*detach=*/true);
  ListeningPortCache cache;
  auto first = listening_ports(cache, "app", {{"t", ::getpid()}});
  ASSERT_TRUE(first.ok());
  // Re-rooted: from the tree of pid 1 the listener is not reachable any more
  // (it is a child of this process), yet the cache still attributes it.
  ListeningPortCache fresh;
  // The test counts on no listener being reachable from root 999999. The fresh cache proves that
  // the scan alone finds nothing, so the next result must come from the older cache.
  auto none = listening_ports(fresh, "app", {{"t", 999999}}).value();
  EXPECT_TRUE(none.empty());
  auto again = listening_ports(cache, "app", {{"t", 999999}}).value();
  bool found = false;
  for (auto& p : again) found |= p.pid == server.pid && p.port == server.port;
  EXPECT_TRUE(found);
  // No terminals left: empty answer and the client's entries are gone.
  EXPECT_TRUE(listening_ports(cache, "app", {}).value().empty());
  EXPECT_TRUE(cache.entries.empty());
}

TEST(ListeningPorts, FallsBackToLsofWhenProcfsFails) {
  // A fixture /proc with a process table but no net/tcp: the procfs path fails
  // and a stand-in lsof answers.
  test::TempDir proc;
  std::filesystem::create_directory(proc.file("321"));
  std::string stat = "321 (srv) S 1 321 321";
  for (int i = 7; i <= 21; ++i) stat += " 0";
  std::ofstream(proc.file("321/stat")) << stat << " 555 0\n";
  const std::string lsof = proc.file("fake-lsof");
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is run.
  std::ofstream(lsof) << "#!/bin/sh\nprintf 'p321\\nn*:7000\\nn[::1]:7000\\n'\n";
  std::filesystem::permissions(lsof, std::filesystem::perms::owner_all);
  ListeningPortCache cache;
  PortScanSources sources{proc.path(), {lsof}, true};
  auto ports = listening_ports(cache, "c", {{"t", 321}}, sources).value();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].address, "::1");  // loopback is preferred over the wildcard
  // The fake lsof prints no c line, so this name comes from the fixture's stat file.
  EXPECT_EQ(ports[0].process_name, "srv");
  sources.allow_lsof = false;
  // The cache still holds the previous success for this client and terminal, but a scan with no
  // working source must report an error.
  auto err = listening_ports(cache, "c", {{"t", 321}}, sources).error().message;
  EXPECT_EQ(err.rfind("failed to inspect listening sockets via procfs (failed to read /proc/net/tcp: ", 0), 0u) << err;
  EXPECT_NE(err.find("or lsof (lsof was not found in the server PATH)"), std::string::npos);
}

}  // namespace
}  // namespace qm::terminal
