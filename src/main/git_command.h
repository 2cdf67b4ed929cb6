// Running git against one repository folder.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace qm {

struct GitOutcome {
  bool ok = false;
  int exit_code = -1;
  std::string output;  // stdout, decoded as UTF-8 with replacement
  std::string error;   // the git failure text: stderr exactly as printed
};

// git -C <repo> args..., with PATH = extend_login_path(); no deadline.
GitOutcome run_git(const std::string& repo, const std::vector<std::string>& args);
GitOutcome run_git_allowing_codes(const std::string& repo, const std::vector<std::string>& args,
                                  std::initializer_list<int> accepted_codes);

}  // namespace qm
