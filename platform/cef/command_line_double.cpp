// The engine double's command line: switches kept in order, changes
// journaled with the switch's name.
#include <algorithm>

#include "platform/cef/cef_command_line.h"
#include "platform/double_control.h"

namespace {

// Keeps switch names in one ordered list, which InitFromArgv fills and AppendSwitch and
// RemoveSwitch then change. Only those two changes reach the journal; parsing the arguments does
// not.
class EngineCommandLine final : public CefCommandLine {
 public:
  void InitFromArgv(int argc, const char* const* argv) override {
    switches_.clear();
    // Starts at 1 because argv[0] is the program; a null argv leaves the list empty.
    for (int i = 1; i < argc && argv; ++i) {
      std::string word = argv[i] ? argv[i] : "";
      if (!word.starts_with("--") || word.size() == 2) continue;
      word.erase(0, 2);
      // Only the name is kept: "--lang=de" is stored as "lang".
      switches_.push_back(word.substr(0, word.find('=')));
    }
  }
  bool HasSwitch(const CefString& name) override {
    return std::find(switches_.begin(), switches_.end(), name.ToString()) != switches_.end();
  }
  void AppendSwitch(const CefString& name) override {
    qm::platform::journal_call("AppendSwitch", {{"name", name.ToString()}});
    switches_.push_back(name.ToString());
  }
  void RemoveSwitch(const CefString& name) override {
    qm::platform::journal_call("RemoveSwitch", {{"name", name.ToString()}});
    // Drops every entry of that name, since AppendSwitch does not check for duplicates.
    std::erase(switches_, name.ToString());
  }
  std::vector<std::string> SwitchNames() override { return switches_; }

 private:
  std::vector<std::string> switches_;
  IMPLEMENT_REFCOUNTING(EngineCommandLine);
};

}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new EngineCommandLine; }
