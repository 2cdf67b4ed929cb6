// The runtime store's release host for tests: certificates made with
// openssl (a CA, a server certificate for localhost and 127.0.0.1, one for
// another host, and a CA nobody trusts), the python3 HTTPS server of
// tests/fixtures/release_host, feeds written as JSON and archives packed
// with tar.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {

inline std::string run_checked(const std::vector<std::string>& argv) {
  ProgramRun run = run_program_once(argv, {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, "", std::chrono::seconds(300));
  EXPECT_EQ(run.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << run.err;
  return run.out;
}

// The keys and certificates of one test run.
class TestCertificates {
 public:
  TestCertificates() {
    make_ca("ca", "quillmoret test CA");
    make_ca("stranger", "stranger CA");
    make_server("server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    make_server("elsewhere", "subjectAltName=DNS:elsewhere.invalid");
  }
  std::string ca() const { return dir_.file("ca.pem"); }
  std::string stranger_ca() const { return dir_.file("stranger.pem"); }
  std::string cert(const std::string& name) const { return dir_.file(name + ".pem"); }
  std::string key(const std::string& name) const { return dir_.file(name + ".key"); }

 private:
  void make_ca(const std::string& name, const std::string& cn) {
    run_checked({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key(name), "-out", cert(name), "-subj", "/CN=" + cn, "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
  void make_server(const std::string& name, const std::string& names) {
    const std::string csr = dir_.file(name + ".csr"), ext = dir_.file(name + ".cnf");
    run_checked({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key(name), "-out", csr, "-subj", "/CN=" + name});
    std::ofstream(ext) << names << "\nbasicConstraints=CA:FALSE\n";
    run_checked({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca(), "-CAkey", key("ca"), "-CAcreateserial",
                 "-out", cert(name), "-days", "2", "-extfile", ext});
  }
  TempDir dir_{"qmcerts"};
};

class RuntimeReleaseServer {
 public:
  RuntimeReleaseServer(const TestCertificates& certificates, const std::string& cert_name = "server") {
    std::filesystem::create_directories(files() + "/agent");
    const std::string port_file = dir_.file("port");
    server_ = ChildProcess::spawn({"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/fixtures/release_host/release_host.py",
                                   "--root", files(), "--cert", certificates.cert(cert_name), "--key",
                                   certificates.key(cert_name), "--port-file", port_file, "--log", log_path()},
                                  {"PATH=/usr/bin:/bin"});
    ready_ = eventually([&] { return !slurp(port_file).empty(); }, std::chrono::seconds(30));
    if (ready_) port_ = slurp(port_file);
  }
  ~RuntimeReleaseServer() {
    server_.kill(SIGKILL);
    server_.wait(std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  const std::string& port() const { return port_; }
  std::string files() const { return dir_.file("files"); }
  std::string origin(const std::string& host = "localhost") const { return "https://" + host + ":" + port_; }
  std::string url(const std::string& path, const std::string& host = "localhost") const { return origin(host) + path; }

  // Writes a file the server serves at `path`.
  void put(const std::string& path, const std::string& bytes) const {
    const std::string file = files() + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  void redirect(const std::string& path, const std::string& to) const { put(path + ".redirect", to); }
  void status(const std::string& path, int code) const { put(path + ".status", std::to_string(code)); }

  // The requests so far: each {"path", "headers"} and {"path", "sent"}.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : requests()) n += r.contains("headers") && r["path"] == path;
    return n;
  }
  std::string log_path() const { return dir_.file("requests.log"); }

 private:
  TempDir dir_{"qmrel"};
  ChildProcess server_;
  std::string port_;
  bool ready_ = false;
};

// One set of certificates and one server for a whole test program,
// started on first use.
inline const TestCertificates& shared_certificates() {
  static TestCertificates certificates;
  return certificates;
}
inline RuntimeReleaseServer& shared_release_server() {
  static RuntimeReleaseServer server(shared_certificates());
  return server;
}

// A member of a test archive: a file's contents, or a symbolic link's target.
struct ArchiveMember {
  std::string name;
  std::string contents;
  bool symlink = false;
};

// Packs the members with tar into `archive` (gzip); gives its SHA-256.
inline std::string pack_archive(const std::string& archive, const std::vector<ArchiveMember>& members) {
  TempDir tree("qmtree");
  std::vector<std::string> argv = {"/usr/bin/tar", "-czf", archive, "-C", tree.path()};
  for (const auto& member : members) {
    const std::string path = tree.file(member.name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (member.symlink) {
      std::filesystem::create_symlink(member.contents, path);
    } else {
      std::ofstream(path, std::ios::binary) << member.contents;
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    argv.push_back(member.name);
  }
  run_checked(argv);
  return run_checked({"/usr/bin/sha256sum", archive}).substr(0, 64);
}

// The two programs of a release, as shell scripts that name it. With
// QM_AGENT_HOLD set the agent program waits for that file first.
inline std::vector<ArchiveMember> release_programs(const std::string& label) {
  return {{"quillmoret", "#!/bin/sh\nif [ -n \"$QM_AGENT_HOLD\" ]; then while [ ! -e \"$QM_AGENT_HOLD\" ]; do sleep 0.02; done; fi\n"
                         "echo agent " + label + "\n"},
          {"quillmoret-code-mode-host", "#!/bin/sh\necho code-mode-host " + label + "\n"}};
}

// A release feed naming one archive for the current target, and
// optionally others.
inline std::string feed_json(const std::string& url, const std::string& sha256, const std::string& version = "1.2.3",
                             const std::string& commit = "0123abc",
                             const std::map<std::string, std::string>& other_targets = {}) {
  Json artifacts = Json::object();
  artifacts["x86_64-apple-darwin"] = {{"url", url}, {"sha256", sha256}};
  for (const auto& [triple, other_url] : other_targets) artifacts[triple] = {{"url", other_url}, {"sha256", sha256}};
  return Json{{"version", version}, {"channel", "stable"}, {"commit", commit}, {"artifacts", artifacts}}.dump();
}

}  // namespace qm::test
