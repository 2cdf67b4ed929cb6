// Real repositories for the git tests: a bare "origin", a clone to work in,
// and a direct call into the git method handlers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "git/git_command.h"
#include "wire/handshake.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/test_client.h"

namespace qm::test {

// Commits made by the tests carry fixed names and never read the user's
// or the system's git configuration.
inline void isolate_git_environment() {
  // setenv changes the whole test process and is not undone here, so this must run before the
  // first git command. The final 1 replaces values that are already set.
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_AUTHOR_NAME", "Test Author", 1);
  setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
  setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
  setenv("GIT_COMMITTER_EMAIL", "committer@example.invalid", 1);
}

// Each test starts with two empty repositories, a bare origin_ and repo_ with origin_ as its
// remote; nothing is committed or pushed until the test does so. git() and commit_file() prepare
// them, while call() and ok() exercise the handlers. Calls within one test share state_, tokens_
// and client_.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git_environment();
    origin_ = dir_.file("origin.git");
    repo_ = dir_.file("work");
    // The explicit branch name keeps the tests independent of git's configured default branch.
    // Both init commands run in dir_ because neither repository folder exists yet.
    git(dir_.path(), {"init", "-q", "--bare", "-b", "main", origin_});
    git(dir_.path(), {"init", "-q", "-b", "main", repo_});
    git(repo_, {"remote", "add", "origin", origin_});
  }

  // A git command of the setup; fails the test when git fails.
  std::string git(const std::string& where, const std::vector<std::string>& args) {
    // A failure is recorded but does not stop the test, so callers go on with whatever output
    // there was.
    GitOutcome outcome = run_git(where, args);
    EXPECT_TRUE(outcome.ok) << "git " << (args.empty() ? "" : args[0]) << ": " << outcome.error;
    return trim_git_text(outcome.output);
  }

  void write(const std::string& relative, const std::string& content, const std::string& where = "") {
    std::string path = (where.empty() ? repo_ : where) + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Writes a file, stages it and commits; gives the new commit id.
  std::string commit_file(const std::string& relative, const std::string& content, const std::string& message,
                          const std::string& where = "") {
    const std::string& at = where.empty() ? repo_ : where;
    write(relative, content, at);
    // The "--" makes git take a name that starts with a dash as a path.
    git(at, {"add", "--", relative});
    git(at, {"commit", "-q", "-m", message});
    return git(at, {"rev-parse", "HEAD"});
  }

  RpcResult call(const std::string& method, Json params) {
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = method;
    request.params = std::move(params);
    RequestContext ctx{request, *state_, tokens_, client_, 1};
    // Only the rows of git_methods() are searched, so a method of another family counts as
    // missing. The failure value returned below lets the caller carry on after the recorded test
    // failure.
    for (const auto& row : git_methods()) {
      if (row.name == method) return run_method_handler(row.handler, ctx);
    }
    ADD_FAILURE() << "no handler for " << method;
    return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found");
  }

  // The result of a call that must succeed.
  Json ok(const std::string& method, Json params) {
    RpcResult r = call(method, std::move(params));
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().message + " " + r.error().data.value_or(""));
    return r.ok() ? r.value() : Json();
  }

  static bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  TempDir dir_{"qmgit"};
  std::string origin_;
  std::string repo_;
  std::shared_ptr<ServerState> state_ = new_server_state();
  SessionTokenRegistry tokens_;
  ClientContext client_{"git-test-client", {}, ChannelRole::kControl};
};

// A failed ASSERT returns from this helper only; the calling test continues. Errors about
// parameters must carry no data, unlike the git errors below.
inline void expect_invalid(const RpcResult& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
  EXPECT_EQ(r.error().message, message);
  EXPECT_FALSE(r.error().data.has_value());
}

// An empty data_part still requires data to be present, with any text.
inline void expect_git_error(const RpcResult& r, const std::string& data_part = "") {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, rpc_code::kOperationFailed);
  EXPECT_EQ(r.error().message, "Git error");
  ASSERT_TRUE(r.error().data.has_value());
  if (!data_part.empty()) {
    EXPECT_NE(r.error().data->find(data_part), std::string::npos) << *r.error().data;
  }
}

}  // namespace qm::test
