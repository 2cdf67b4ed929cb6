// Real git repositories for the worktree status tests, and a direct way to
// call the method handlers.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "wire/handshake.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/test_client.h"

namespace qm::test {

// The export covers every command in a chain joined with &&, so commits have an identity even
// where the user has no git configuration. Only standard output is returned.
inline std::string run_shell(const std::string& command) {
  std::string full = "export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
                     "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com; " +
                     command;
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closing after the read loop has reached end of file lets the command finish writing first. The
  // value is a raw wait status: an exit code of 1 arrives as 256.
  int status = ::pclose(p);
  // A failed expectation does not stop the test, so callers still get whatever was printed.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void write_text(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // following git command reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

// A repository "main" under a temporary folder, with one commit on `main`.
struct RepoFixture {
  // Declaration order matters: root is built from dir, and main from root.
  TempDir dir{"qmwt"};
  std::string root = dir.path();
  std::string main = root + "/main";

  RepoFixture() {
    run_shell("git init -q -b main " + main + " && cd " + main +
              " && printf 'one\\ntwo\\n' > a.txt && git add a.txt && git commit -q -m init");
  }
  // The shell parses args, so callers must quote spaces and special characters themselves.
  std::string git(const std::string& args) const { return run_shell("cd " + main + " && git " + args); }
  std::string head(const std::string& folder) const { return run_shell("git -C " + folder + " rev-parse HEAD"); }
};

// Calls handlers by method name as the router would.
struct MethodCaller {
  std::shared_ptr<ServerState> state = new_server_state();
  SessionTokenRegistry tokens;
  ClientContext client{"client-a", {}, ChannelRole::kControl};

  // Calls on one MethodCaller share state and tokens, so a different client_id acts as a second
  // client on the same server state.
  RpcResult call(const std::string& method, const Json& params, const std::string& client_id = "client-a") {
    RpcRequest request{"2.0", 1, method, params};
    ClientContext who{client_id, {}, ChannelRole::kControl};
    RequestContext ctx{request, *state, tokens, who};
    for (const auto& row : worktree_status_methods())
      if (row.name == method) return run_method_handler(row.handler, ctx);
    ADD_FAILURE() << "no handler for " << method;
    return RpcResult::failure(-1, "none");
  }
};

}  // namespace qm::test
