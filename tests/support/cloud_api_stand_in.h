// The stand-in for the cloud API (tests/fixtures/cloud_api): a small HTTP
// server on 127.0.0.1 that records each request and answers as told.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/test_client.h"

namespace qm::test {

class CloudApiStandIn {
 public:
  CloudApiStandIn() : control_("qmapi") {
    server_ = ChildProcess::spawn(
        {"/usr/bin/env", "python3", std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_api/cloud_api_server.py", control_.path()},
        environment_with({}));
    // Generous: a loaded machine can take seconds to start the interpreter.
    eventually([&] { return !slurp(control_.file("port")).empty(); }, std::chrono::seconds(60));
    port_ = slurp(control_.file("port"));
  }
  const std::string& port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + port_; }
  // The answer to the following requests (see the server's usage text).
  void respond(const Json& spec) const {
    std::ofstream(control_.file("response.json.tmp")) << spec.dump();
    std::rename(control_.file("response.json.tmp").c_str(), control_.file("response.json").c_str());
  }
  // The answer to the following requests whose last path segment is
  // `segment` ("admit", "ticket", "state"); others keep the general answer.
  void respond_to(const std::string& segment, const Json& spec) {
    paths_[segment] = spec;
    Json all = general_;
    all["paths"] = paths_;
    respond(all);
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream lines(slurp(control_.file("requests.jsonl")));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  TempDir control_;
  Json general_ = Json::object();
  Json paths_ = Json::object();
  ChildProcess server_;
  std::string port_;
};

// The folder of the recording `curl` wrapper, to put first on PATH.
inline std::string recording_curl_dir() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_api/recording_curl"; }

}  // namespace qm::test
