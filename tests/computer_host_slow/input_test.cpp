// Input end to end on the host socket: a real TigerVNC desktop, an xev
// window mapped on it with the computer's DISPLAY and XAUTHORITY, and the
// events the X server delivered to that window after each input verb.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/computer_host_support.h"
#include "support/rfb_support.h"

namespace qm::test {
namespace {

// One event xev printed: its kind, the window-relative point, and the
// button or the keysym.
struct XEvent {
  std::string kind;  // "ButtonPress", "KeyRelease", "MotionNotify", ...
  int x = -1, y = -1;
  int button = 0;
  unsigned long keysym = 0;
  std::string keyname;
  unsigned long state = 0;
};

// Plain string scanning: the file is read again on every poll.
std::vector<XEvent> parse_xev(const std::string& text) {
  std::vector<XEvent> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (size_t head = line.find(" event, serial"); head != std::string::npos && line[0] != ' ') {
      out.push_back(XEvent{line.substr(0, head)});
      continue;
    }
    if (out.empty()) continue;
    XEvent& e = out.back();
    if (size_t root = line.find("), root:("); root != std::string::npos) {
      const size_t open = line.rfind('(', root);
      std::sscanf(line.c_str() + open, "(%d,%d)", &e.x, &e.y);
    }
    if (size_t state = line.find("state 0x"); state != std::string::npos) {
      e.state = std::stoul(line.substr(state + 8), nullptr, 16);
    }
    if (size_t button = line.find("button "); button != std::string::npos) {
      e.button = std::atoi(line.c_str() + button + 7);
    }
    if (size_t key = line.find("(keysym 0x"); key != std::string::npos) {
      const size_t comma = line.find(", ", key);
      const size_t close = line.find(')', comma);
      e.keysym = std::stoul(line.substr(key + 10), nullptr, 16);
      if (comma != std::string::npos && close != std::string::npos) e.keyname = line.substr(comma + 2, close - comma - 2);
    }
  }
  return out;
}

class InputEndToEnd : public ::testing::Test {
 protected:
  DisplayTestLock displays_;
  TempDir worktree_{"qcw"};
  TempDir scratch_{"qxev"};
  TestComputerHost host_;
  std::string id_;
  uint64_t generation_ = 0;
  ChildProcess xev_;
  int left_ = 0, top_ = 0;  // the xev window's origin on the screen
  size_t seen_ = 0;         // events already looked at

  ~InputEndToEnd() override {
    if (xev_.pid() > 0) {
      xev_.kill(SIGKILL);
      xev_.wait(std::chrono::seconds(5));
    }
    if (!id_.empty()) (void)host_.command({"stop", "--id", id_}, worktree_.path());
  }

  // An input verb with the latest generation; the new generation is kept.
  Json act(std::vector<std::string> argv) {
    argv.insert(argv.end(), {"--id", id_, "--generation", std::to_string(generation_)});
    Json r = outcome(host_.command(argv, worktree_.path()));
    if (r.contains("generation")) generation_ = r["generation"];
    return r;
  }

  std::vector<XEvent> events() { return parse_xev(slurp(scratch_.file("xev.out"))); }

  // The next events xev prints that `keep` selects, once `count` of them have come.
  std::vector<XEvent> next(size_t count, const std::function<bool(const XEvent&)>& keep) {
    std::vector<XEvent> picked;
    eventually(
        [&] {
          picked.clear();
          auto all = events();
          for (size_t i = seen_; i < all.size(); ++i) {
            if (keep(all[i])) picked.push_back(all[i]);
          }
          if (picked.size() < count) return false;
          seen_ = all.size();
          return true;
        },
        std::chrono::seconds(30));
    return picked;
  }
};

bool is_button_press(const XEvent& e) { return e.kind == "ButtonPress"; }
bool is_key(const XEvent& e) { return e.kind == "KeyPress" || e.kind == "KeyRelease"; }

TEST_F(InputEndToEnd, EventsReachAnXWindow) {
  ASSERT_TRUE(host_.ready());
  Json opened = outcome(host_.command({"open"}, worktree_.path()));
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  id_ = opened["computer_id"];
  generation_ = opened["generation"];
  const std::string display = opened["display"];
  const std::string authority = host_.computer_home() + "/sessions/" + id_ + "/Xauthority";
  const std::string x_env = "DISPLAY=" + display + " XAUTHORITY=" + authority + " ";

  // Below and right of the desktop's terminal, which may map later and would
  // cover what it overlaps.
  auto env = test_environment(scratch_.path(), {"DISPLAY=" + display, "XAUTHORITY=" + authority});
  xev_ = ChildProcess::spawn({"/bin/sh", "-c",
                              "exec /usr/bin/stdbuf -oL /usr/bin/xev -geometry 380x200+1020+650 -event mouse -event "
                              "keyboard > " +
                                  scratch_.file("xev.out")},
                             env, false, scratch_.file("xev.err"));
  // The window's origin on the screen, once it is mapped.
  ASSERT_TRUE(eventually(
      [&] {
        const auto corner = settled_window_corner(x_env, "Event Tester");
        if (!corner) return false;
        left_ = corner->first;
        top_ = corner->second;
        return true;
      },
      std::chrono::seconds(30)))
      << slurp(scratch_.file("xev.err"));
  auto at = [&](int x, int y) { return std::vector<std::string>{std::to_string(left_ + x), std::to_string(top_ + y)}; };
  auto words = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  // A click inside the window arrives at the window's own coordinates.
  Json clicked = act(words({"click"}, at(200, 150)));
  ASSERT_FALSE(clicked.contains("failed")) << clicked.dump();
  EXPECT_EQ(clicked["results"], Json::array({Json{{"ok", true}}}));
  auto presses = next(1, is_button_press);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].button, 1);
  EXPECT_EQ(presses[0].x, 200);
  EXPECT_EQ(presses[0].y, 150);

  // Double and triple clicks, middle and right buttons.
  struct ClickCase {
    std::vector<std::string> options;
    size_t presses;
    int button;
  };
  for (const auto& c : std::vector<ClickCase>{{{"--count", "2"}, 2, 1},
                                              {{"--count", "3"}, 3, 1},
                                              {{"--button", "middle"}, 1, 2},
                                              {{"--button", "right"}, 1, 3}}) {
    ASSERT_FALSE(act(words(words({"click"}, at(100, 100)), c.options)).contains("failed"));
    auto got = next(c.presses, is_button_press);
    ASSERT_EQ(got.size(), c.presses) << c.options[1] << "\n" << slurp(scratch_.file("xev.out"));
    for (const auto& e : got) {
      EXPECT_EQ(e.button, c.button) << c.options[1];
      EXPECT_EQ(e.x, 100);
    }
  }

  // Typing: only the first word; then a hotkey's downs and reversed ups.
  ASSERT_FALSE(act({"type", "hello", "world"}).contains("failed"));
  auto typed = next(10, is_key);
  std::string letters;
  for (const auto& e : typed) {
    if (e.kind == "KeyPress") letters += e.keyname;
  }
  EXPECT_EQ(letters, "hello");
  ASSERT_FALSE(act({"key", "ctrl", "shift", "t"}).contains("failed"));
  // The X server taps Caps Lock itself to give the lower-case t asked for
  // while Shift is down; those taps are its own, not ours.
  auto hotkey = next(6, [](const XEvent& e) { return is_key(e) && e.keyname != "Caps_Lock"; });
  std::vector<std::string> sequence;
  for (const auto& e : hotkey) sequence.push_back(e.kind.substr(3) + " " + e.keyname);
  EXPECT_EQ(sequence, (std::vector<std::string>{"Press Control_L", "Press Shift_L", "Press t", "Release t",
                                                "Release Shift_L", "Release Control_L"}));

  // Wheel: up is button 4, down button 5, three clicks by default.
  ASSERT_FALSE(act(words({"scroll", "up"}, at(150, 150))).contains("failed"));
  auto up = next(3, is_button_press);
  ASSERT_EQ(up.size(), 3u);
  for (const auto& e : up) EXPECT_EQ(e.button, 4);
  ASSERT_FALSE(act(words(words({"scroll", "down"}, at(150, 150)), {"2"})).contains("failed"));
  auto down = next(2, is_button_press);
  ASSERT_EQ(down.size(), 2u);
  for (const auto& e : down) EXPECT_EQ(e.button, 5);

  // A drag: press at the start, motion with the left button held, release at the end.
  ASSERT_FALSE(act(words(words({"drag"}, at(40, 60)), at(340, 180))).contains("failed"));
  auto drag = next(1, [](const XEvent& e) { return e.kind == "ButtonRelease" && e.button == 1; });
  ASSERT_EQ(drag.size(), 1u);
  EXPECT_EQ(drag[0].x, 340);
  EXPECT_EQ(drag[0].y, 180);
  auto all = events();
  size_t motions = 0;
  bool pressed_at_start = false;
  for (const auto& e : all) {
    if (e.kind == "ButtonPress" && e.button == 1 && e.x == 40 && e.y == 60) pressed_at_start = true;
    if (e.kind == "MotionNotify" && (e.state & 0x100) && pressed_at_start) ++motions;
  }
  EXPECT_TRUE(pressed_at_start);
  EXPECT_GE(motions, 5u);

  // Characters outside ASCII: é as Latin-1, € as a Unicode keysym (or the X11
  // name it maps to). The X server adds the modifiers its keymap needs.
  ASSERT_FALSE(act({"type", "é€"}).contains("failed"));
  auto accented = next(2, [](const XEvent& e) {
    const bool modifier = (e.keysym >= 0xffe1 && e.keysym <= 0xffee) || e.keysym == 0xfe03 || e.keysym == 0xff7e;
    return e.kind == "KeyPress" && !modifier;
  });
  ASSERT_EQ(accented.size(), 2u);
  EXPECT_EQ(accented[0].keysym, 0xe9u);
  EXPECT_TRUE(accented[1].keysym == 0x20acu || accented[1].keysym == 0x10020acu) << std::hex << accented[1].keysym;
}

}  // namespace
}  // namespace qm::test
