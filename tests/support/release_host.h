// The release host's stand-in for the install tests: a CA and a server
// certificate made with openssl, the python3 HTTPS server of
// tests/fixtures/release_host on 127.0.0.1, and archives packed with tar.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {

// argv[0] is a bare tool name looked up in /usr/bin. The small fixed environment keeps the user's
// settings out, and a non-zero exit is recorded as a test failure while the output is still
// returned.
inline std::string run_tool(const std::vector<std::string>& argv) {
  std::vector<std::string> command = argv;
  command[0] = "/usr/bin/" + command[0];
  ProgramRun run = run_program_once(command, {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, "", std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << argv[0] << ": " << run.err;
  return run.out;
}

// The constructor works in a fixed order: the CA first, then a server certificate signed by it,
// then the server that needs both the certificate and the files() folder. Tests check ready(),
// have their client trust ca(), and add archives with pack(), which writes into the folder the
// running server was given as its root.
class ReleaseHost {
 public:
  ReleaseHost() {
    const std::string d = dir_.path();
    std::filesystem::create_directories(files());
    // -x509 makes this certificate self-signed, and -nodes leaves the key unencrypted so that
    // openssl asks for no passphrase.
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/ca.key", "-out", ca(), "-subj", "/CN=quillmoret-test-ca", "-days", "2", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // Clients that connect to an IP address check it against the subjectAltName entry, so the
    // common name alone would not do. The temporary stream closes at the end of this statement,
    // before openssl reads the file.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    run_tool({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca(), "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
    server_ = ChildProcess::spawn({"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/fixtures/release_host/release_host.py",
                                   "--root", files(), "--cert", d + "/server.pem", "--key", d + "/server.key",
                                   "--port-file", d + "/port"},
                                  {"PATH=/usr/bin:/bin"});
    // The server chooses its port and reports it through this file; after 20 seconds without one,
    // ready_ stays false and port_ empty.
    ready_ = eventually([&] { return !slurp(d + "/port").empty(); }, std::chrono::seconds(20));
    if (ready_) port_ = slurp(d + "/port");
  }
  ~ReleaseHost() {
    server_.kill(SIGKILL);
    server_.wait(std::chrono::seconds(5));
  }

  bool ready() const { return ready_; }
  std::string ca() const { return dir_.path() + "/ca.pem"; }
  std::string files() const { return dir_.path() + "/files"; }
  std::string origin() const { return "https://127.0.0.1:" + port_ + "/"; }
  std::string host() const { return "127.0.0.1:" + port_; }

  // Packs `name` from the programs of `tree` (members in the order given)
  // and gives its SHA-256.
  std::string pack(const std::string& name, const std::string& tree, const std::vector<std::string>& members) {
    // -C makes the member names relative to `tree`, so the archive holds no temporary paths.
    std::vector<std::string> argv = {"tar", "-czf", files() + "/" + name, "-C", tree};
    argv.insert(argv.end(), members.begin(), members.end());
    run_tool(argv);
    std::string sum = run_tool({"sha256sum", files() + "/" + name});
    // sha256sum prints 64 hex digits and then the file name, which is cut off here.
    return sum.substr(0, 64);
  }

  // A folder holding the two programs; the agent program reports `version`.
  std::string program_tree(const std::string& version, const std::string& label = "new") {
    // The counter keeps trees with equal labels apart: two default calls give tree-new-1 and
    // tree-new-2.
    const std::string tree = dir_.path() + "/tree-" + label + "-" + std::to_string(++trees_);
    std::filesystem::create_directories(tree);
    // The version lands inside single quotes in the script, so it must not contain one. Version
    // 2.0 with the default label prints "2.0 (new)".
    write_program(tree + "/quillmoret", "printf '%s\\n' '" + version + " (" + label + ")'");
    write_program(tree + "/quillmoret-code-mode-host", "echo code-mode-host " + label);
    return tree;
  }

  static void write_program(const std::string& path, const std::string& body) {
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    // These bits make mode 0744, so the owner can execute the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  }

 private:
  TempDir dir_{"qmrel"};
  ChildProcess server_;
  std::string port_;
  bool ready_ = false;
  int trees_ = 0;
};

}  // namespace qm::test
