// Page input, waits, snapshots and element verbs over the daemon socket with
// Debian's Chromium, on fixture pages that record what they receive.
#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_remote_slow/daemon_browser.h"

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// The page keeps arrays of the events it receives, and the helpers read and empty them. Each check
// therefore sees just what happened since the last take, and a verb that sends too much or too
// little shows up in the next comparison.
class DaemonInput : public DaemonPageVerbs {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the path is in place by the time
  // the page is opened.
  DaemonInput() { start_path_ = "/input.html"; }
  // The page's record of mouse events, emptied.
  Json take_events() { return eval("(() => { const seen = events; events = []; return seen; })()"); }
  // Reading and emptying happen in one eval, so no key event can fall between the two. Like
  // take_events(), it reads a global of whichever frame is selected.
  Json take_keys() { return eval("(() => { const seen = keys; keys = []; return seen; })()"); }
};

TEST_F(DaemonInput, ClicksHoverAndElementsThatCannotBeClicked) {
  EXPECT_EQ(browser_.ok("browser.hover", page({{"selector", "#button"}})), (Json{{"ok", true}}));
  // With braces and one string, Json builds an array of one element, which is the form the page's
  // record has.
  EXPECT_EQ(take_events(), (Json{"mouseover"}));
  EXPECT_EQ(browser_.ok("browser.click", page({{"selector", "#button"}})), (Json{{"ok", true}}));
  // No second mouseover: the hover above left the pointer on the button, and the click goes to the
  // same place.
  EXPECT_EQ(take_events(), (Json{"mousedown:1", "mouseup:1", "click:1"}));
  EXPECT_EQ(browser_.ok("browser.dblclick", page({{"selector", "#button"}})), (Json{{"ok", true}}));
  // The number after the colon is the click count. A double click is two full press and release
  // pairs, the second with count 2, after which the browser adds dblclick.
  EXPECT_EQ(take_events(), (Json{"mousedown:1", "mouseup:1", "click:1", "mousedown:2", "mouseup:2", "click:2", "dblclick:2"}));

  EXPECT_THAT(browser_.error("browser.click", page({{"selector", "#missing"}})), HasSubstr("Element not found"));
  EXPECT_THAT(browser_.error("browser.click", page({{"selector", "#hidden"}})), HasSubstr("Element is not visible"));
  EXPECT_THAT(browser_.error("browser.hover", page({{"selector", "#flat"}})), HasSubstr("Element is not visible"));
  EXPECT_EQ(browser_.error("browser.dblclick", page()), "selector is required");
  // The refused verbs must fail before any mouse event is sent; one sent to a wrong place could
  // still have been recorded here.
  EXPECT_EQ(take_events(), Json::array());

  // In a selected frame the point is offset by the frame's place in the
  // top document: the inner button's centre (10, 10) is (110, 160) there.
  ASSERT_TRUE(wait_for_eval("document.getElementById('frame').contentDocument.readyState", "complete"));
  // From here on both selectors and evals work inside the frame. It has to be loaded first, hence
  // the wait above.
  ASSERT_EQ(browser_.ok("browser.frame.select", page({{"selector", "#frame"}}))["ok"], true);
  EXPECT_EQ(browser_.ok("browser.click", page({{"selector", "#inner"}})), (Json{{"ok", true}}));
  // `hits` is a variable of the frame's page. It holds the point in the frame's own coordinates:
  // (110, 160) less the frame's offset of (100, 150) gives 10,10.
  EXPECT_EQ(eval("hits"), (Json{"inner 10,10"}));
  // Back to the top document before take_events(), which would otherwise look for `events` in the
  // frame. The empty result shows that the top page saw nothing of the click in the frame.
  browser_.ok("browser.frame.main", page());
  EXPECT_EQ(take_events(), Json::array());
}

TEST_F(DaemonInput, InputEventsAndKeyboardVerbs) {
  // Raw events pass to Chromium as sent; insertText loses its "type".
  ASSERT_EQ(browser_.ok("browser.focus", page({{"selector", "#keys"}})), (Json{{"ok", true}}));
  // The field has to be focused first, because raw key events carry no selector and go to whatever
  // has the focus.
  for (const char* type : {"keyDown", "keyUp"}) {
    EXPECT_EQ(browser_.ok("browser.input",
                          page({{"event", {{"type", type}, {"key", "x"}, {"text", "x"}, {"windowsVirtualKeyCode", 88}}}})),
              (Json{{"ok", true}}));
  }
  // A record is the event, the key, the key code and the modifiers. 88 is the code sent above, and
  // 0 means that no modifier was held.
  EXPECT_EQ(take_keys(), (Json{"keydown x 88 0", "keyup x 88 0"}));
  EXPECT_EQ(browser_.ok("browser.input", page({{"event", {{"type", "insertText"}, {"text", "yz"}}}})), (Json{{"ok", true}}));
  // The "x" came from the text of the keyDown event and "yz" from insertText. The later typing
  // check builds on this content.
  EXPECT_EQ(eval("document.getElementById('keys').value"), "xyz");
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    browser_.ok("browser.input",
                page({{"event", {{"type", type}, {"x", 70}, {"y", 40}, {"button", "left"}, {"clickCount", 1}}}}));
  }
  // No move event was sent, yet the page records a mouseover: the browser moves the pointer to the
  // point of the press.
  EXPECT_EQ(take_events(), (Json{"mouseover", "mousedown:1", "mouseup:1", "click:1"}));
  EXPECT_EQ(browser_.error("browser.input", page({{"event", {{"type", "touchStart"}}}})), "Unsupported browser input event");
  EXPECT_EQ(browser_.error("browser.input", page()), "event is required");
  // An event without a type is reported as such, separately from one whose type is not supported.
  EXPECT_EQ(browser_.error("browser.input", page({{"event", {{"text", "a"}}}})), "type is required");
  // One more than the current generation stands for input meant for another state of the page. The
  // call is refused with a message that tells the client to refresh.
  EXPECT_EQ(browser_.error("browser.input", page({{"event", {{"type", "char"}}}, {"generation", generation() + 1}})),
            "browser_generation_changed: refresh the page before sending input");
  // A viewer's input goes its own way, after the viewer is found.
  EXPECT_EQ(browser_.error("browser.input", page({{"event", {{"type", "char"}}}, {"viewer_id", "nobody"}})),
            "Browser viewer expired; reconnect");

  // Typing sends one key pair per character, the accented one included.
  EXPECT_EQ(browser_.ok("browser.type", page({{"selector", "#keys"}, {"text", "h\xc3\xa9llo"}})), (Json{{"ok", true}}));
  // Five characters give ten records. "h" takes indexes 0 and 1, so the accented letter is at 2
  // and 3, with key code 0.
  const Json typed = take_keys();
  ASSERT_EQ(typed.size(), 10u) << typed.dump();
  EXPECT_EQ(typed[2], "keydown \xc3\xa9 0 0");
  EXPECT_EQ(typed[3], "keyup \xc3\xa9 0 0");
  // The text is added after "xyz": typing does not empty the field first, unlike setting its
  // value.
  EXPECT_EQ(eval("document.getElementById('keys').value"), "xyzh\xc3\xa9llo");

  EXPECT_EQ(browser_.ok("browser.press", page({{"selector", "#keys"}, {"key", "Enter"}})), (Json{{"ok", true}}));
  EXPECT_EQ(take_keys(), (Json{"keydown Enter 13 0", "keyup Enter 13 0"}));
  // Modifiers are given by name and sent as bits: ctrl is 2 and shift is 8 in the DevTools
  // protocol, which makes the 10 in the record below.
  EXPECT_EQ(browser_.ok("browser.press", page({{"selector", "#keys"}, {"key", "a"}, {"modifiers", {"ctrl", "shift"}}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(take_keys(), (Json{"keydown a 65 10", "keyup a 65 10"}));
  EXPECT_EQ(browser_.ok("browser.keydown", page({{"selector", "#keys"}, {"key", "Shift"}})), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.keyup", page({{"selector", "#keys"}, {"key", "Tab"}})), (Json{{"ok", true}}));
  // Each verb sends just its half of a key press, so a down and an up of different keys can stand
  // side by side. Shift pressed this way gets key code 0 and sets no modifier.
  EXPECT_EQ(take_keys(), (Json{"keydown Shift 0 0", "keyup Tab 9 0"}));
  EXPECT_EQ(browser_.error("browser.press", page({{"selector", "#keys"}})), "key is required");
  EXPECT_THAT(browser_.error("browser.type", page({{"selector", "#missing"}, {"text", "a"}})), HasSubstr("Element not found"));
}

TEST_F(DaemonInput, WaitsForLoadSelectorTextAndUrl) {
  EXPECT_EQ(browser_.ok("browser.wait", page({{"type", "load"}})), (Json{{"ok", true}}));
  // The element is added a second later, so the selector wait starts while it is still absent and
  // has to find it by polling. The closing 1 lets the eval return at once.
  eval("setTimeout(() => { const late = document.createElement('p'); late.id = 'late'; late.textContent = 'Arrived'; "
       "document.body.appendChild(late); }, 1000); 1");
  EXPECT_EQ(browser_.ok("browser.wait", page({{"type", "selector"}, {"selector", "#late"}, {"timeout", 30000}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.wait", page({{"type", "text"}, {"text", "Arrived"}})), (Json{{"ok", true}}));
  // The pattern is only a part of the full URL, so a match anywhere in it is enough.
  EXPECT_EQ(browser_.ok("browser.wait", page({{"type", "url"}, {"pattern", "/input.html"}})), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "idle"}})), "Unknown browser wait type");
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "text"}})), "text is required");
  // A selector of the wrong type is treated like a missing one.
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "selector"}, {"selector", 5}})), "selector is required");

  // The condition is evaluated first: one that holds answers after one
  // evaluation, even with no time at all; one that does not is polled.
  eval("window.reads = 0; Object.defineProperty(document.body, 'innerText', "
       "{ configurable: true, get() { window.reads++; return 'ready'; } }); 1");
  EXPECT_EQ(browser_.ok("browser.wait", page({{"type", "text"}, {"text", "ready"}, {"timeout", 0}})), (Json{{"ok", true}}));
  // The getter on innerText counts its reads, and one read means one evaluation of the condition.
  // With a timeout of 0 the wait still has to look once before it gives up.
  EXPECT_EQ(eval("reads"), 1);
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "text"}, {"text", "never"}, {"timeout", 0}})),
            "Timed out waiting for browser text");
  // One further read: a failing condition with no time left is also evaluated once and not polled.
  EXPECT_EQ(eval("reads"), 2);
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "text"}, {"text", "never"}, {"timeout", 500}})),
            "Timed out waiting for browser text");
  // The count stood at 2, so more than 3 means that the 500 ms wait evaluated the condition at
  // least twice.
  EXPECT_GT(eval("reads").get<int>(), 3);

  // Without a timeout the wait gives up after 5 s.
  const auto started = Clock::now();
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "selector"}, {"selector", "#never"}})),
            "Timed out waiting for browser selector");
  // Only the lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(Clock::now() - started, 5s);
}

TEST_F(DaemonInput, LongWaitIsCappedAtSixtySeconds) {
  const auto started = Clock::now();
  // The pattern never matches, so the wait runs to its limit. 120 s is asked for, and an end
  // between 60 s and 110 s shows that the cap applied and not the requested time.
  EXPECT_EQ(browser_.error("browser.wait", page({{"type", "url"}, {"pattern", "#never"}, {"timeout", 120000}})),
            "Timed out waiting for browser url");
  EXPECT_GE(Clock::now() - started, 60s);
  EXPECT_LT(Clock::now() - started, 110s);
}

// One page covers naming, visibility, nesting and selector building. Since the trees are compared
// in full and reference numbers run on between snapshots, adding an element to the page or a
// snapshot to the test shifts the numbers that follow.
class DaemonSnapshots : public DaemonPageVerbs {
 protected:
  DaemonSnapshots() { start_path_ = "/snapshot.html"; }
  Json snapshot(Json params = Json::object()) { return browser_.ok("browser.snapshot", page(std::move(params))); }
};

TEST_F(DaemonSnapshots, TreesNamesSelectorsAndReferences) {
  // Interactive by default, 12 levels deep: the depth-14 button is left out.
  const Json first = snapshot();
  EXPECT_EQ(first["title"], "Snapshot page");
  EXPECT_EQ(first["url"], pages_.url("/snapshot.html"));
  EXPECT_EQ(first["browser_id"], id_);
  // The snapshot carries the page's current generation, the number that browser.input can be given
  // to detect a page that has changed since.
  EXPECT_EQ(first["generation"], generation());
  // Each level of depth indents by two spaces, and references are numbered in the order of the
  // lines. Elements that are not interactive get no line, but their depth still counts, so "In
  // box" is further in than the button above it. Names are cut to 80 characters followed by "...",
  // and a quote in a name is escaped.
  EXPECT_EQ(first["tree"],
            "  button 'Go' @e1\n"
            "  link 'Read more' @e2\n"
            "    button 'One' @e3\n"
            "    button 'Two' @e4\n"
            "      button 'In box' @e5\n"
            "  textbox 'Colon id' @e6\n"
            "  textbox 'Labelled by two' @e7\n"
            "  textbox 'Name' @e8\n"
            "  textbox 'Search here' @e9\n"
            "  textbox 'Prefilled' @e10\n"
            "  button 'O\\'Brien' @e11\n"
            "  button 'Call @e2 now' @e12\n"
            "  button 'aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffffgggggggggghhhhhhhhhh...' @e13\n"
            "    button 'Shown child' @e14\n"
            "    button 'Shadow button' @e15");
  const Json& refs = first["refs"];
  ASSERT_EQ(refs.size(), 15u);
  EXPECT_EQ(refs["@e1"], (Json{{"name", "Go"}, {"role", "button"}, {"selector", "#go"}}));
  // An element with an id is addressed by it; this one has none and gets a path of tags with
  // positions.
  EXPECT_EQ(refs["@e3"]["selector"], "div:nth-of-type(1) > button:nth-of-type(1)");
  EXPECT_EQ(refs["@e5"]["selector"], "#box > span > button");
  // The colon has to be escaped, as CSS would otherwise read ":b" as a pseudo-class. The C++
  // literal stands for #a\:b.
  EXPECT_EQ(refs["@e6"]["selector"], "#a\\:b");
  EXPECT_EQ(refs["@e7"]["selector"], "input:nth-of-type(2)");
  // The escape belongs to the tree's text only; the reference entry holds the plain name.
  EXPECT_EQ(refs["@e11"]["name"], "O'Brien");
  EXPECT_EQ(refs["@e14"]["selector"], "div:nth-of-type(3) > button:nth-of-type(1)");
  // The selectors find their elements again.
  EXPECT_EQ(eval("document.querySelector(" + Json(refs["@e6"]["selector"]).dump() + ").id"), "a:b");
  // Json(...).dump() makes the selector a JavaScript string literal with its quotes and
  // backslashes escaped. The check runs the selector in the page, so it proves more than the text
  // comparison above.
  EXPECT_EQ(eval("document.querySelector(" + Json(refs["@e14"]["selector"]).dump() + ").textContent"), "Shown child");

  // Full mode lists every role; the depth cap is 50 even when asked for more.
  const Json full = snapshot({{"mode", "full"}, {"max_depth", 500}});
  const std::string tree = full["tree"];
  // Numbering goes on at @e16 after the 15 of the first snapshot and ends at @e40. The deep
  // buttons are indented by twice their depth: 14 levels give 28 spaces and 50 levels give 100.
  EXPECT_EQ(tree,
            "  heading 'Heading words' @e16\n"
            "  button 'Go' @e17\n"
            "  link 'Read more' @e18\n"
            "    text 'more' @e19\n"
            "    button 'One' @e20\n"
            "    button 'Two' @e21\n"
            "      button 'In box' @e22\n"
            "  textbox 'Colon id' @e23\n"
            "  text 'Labelled' @e24\n"
            "  text 'by two' @e25\n"
            "  textbox 'Labelled by two' @e26\n"
            "  text 'Name' @e27\n"
            "  textbox 'Name' @e28\n"
            "  textbox 'Search here' @e29\n"
            "  textbox 'Prefilled' @e30\n"
            "  button 'O\\'Brien' @e31\n"
            "  button 'Call @e2 now' @e32\n"
            "  button 'aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffffgggggggggghhhhhhhhhh...' @e33\n"
            "    button 'Shown child' @e34\n"
            "    button 'Shadow button' @e35\n"
            "  text 'Plain words' @e36\n"
            "  list 'item' @e37\n"
            "    listitem 'item' @e38\n" +
                std::string(28, ' ') + "button 'Depth 14' @e39\n" + std::string(100, ' ') + "button 'Depth 50' @e40");
  // Depth 50 is still listed and 51 is not, so the cap includes its own level. The checks after it
  // name the texts that must stay out even in full mode.
  EXPECT_THAT(tree, Not(HasSubstr("Depth 51")));
  EXPECT_THAT(tree, Not(HasSubstr("Injected")));
  EXPECT_THAT(tree, Not(HasSubstr("Hidden child")));
  EXPECT_THAT(tree, Not(HasSubstr("Not displayed")));
  EXPECT_THAT(tree, Not(HasSubstr("Aria hidden")));
  // The limit asked for is inclusive as well. This snapshot is interactive again and hands out 15
  // references and one more for the deep button, @e41 to @e56, which the numbers below count on.
  EXPECT_THAT(snapshot({{"max_depth", 14}})["tree"].get<std::string>(), HasSubstr("button 'Depth 14'"));
  EXPECT_EQ(browser_.error("browser.snapshot", page({{"mode", "all"}})), "Snapshot mode must be interactive or full");

  // Numbers continue across snapshots; a later snapshot replaces the
  // caller's references unless asked to add to them.
  const Json again = snapshot();
  // (15 + 25 + 16 references were handed out before it.)
  const std::string go = "@e57";
  EXPECT_THAT(again["tree"].get<std::string>(), ::testing::StartsWith("  button 'Go' @e57\n"));
  EXPECT_EQ(again["refs"].size(), 15u);
  // The element of @e1 is still on the page; the reference is refused because later snapshots have
  // replaced the set it belonged to.
  EXPECT_EQ(browser_.error("browser.click", page({{"selector", "@e1"}})), "Stale element reference; take a new snapshot");
  EXPECT_EQ(browser_.ok("browser.click", page({{"selector", go}})), (Json{{"ok", true}}));
  const Json added = snapshot({{"append_refs", true}});
  // @e57 comes from the snapshot before the last one and still works, because the last one was
  // asked to append.
  EXPECT_EQ(browser_.ok("browser.focus", page({{"selector", go}})), (Json{{"ok", true}}));
  // The appended references are all new numbers, even for elements that already had one. The loop
  // also focuses one field through its new reference.
  for (const auto& [ref, entry] : added["refs"].items()) {
    EXPECT_EQ(again["refs"].contains(ref), false) << ref;
    if (entry["name"] == "Colon id") EXPECT_EQ(browser_.ok("browser.focus", page({{"selector", ref}})), (Json{{"ok", true}}));
  }
  // The focus was on the "Go" button before the loop, so this id shows that the appended reference
  // found the right element.
  EXPECT_EQ(eval("document.activeElement.id"), "a:b");
  // Another caller has references of its own.
  EXPECT_EQ(browser_.error("browser.focus", page({{"selector", go}, {"owner_id", "someone-else"}})),
            "Stale element reference; take a new snapshot");
  // Page text that mentions a reference stays as written.
  EXPECT_THAT(added["tree"].get<std::string>(), HasSubstr("button 'Call @e2 now' @e"));
}

// The tests work on one form page that counts clicks and changes in its own variables, so a verb's
// reply can be compared with what really happened there.
class DaemonElements : public DaemonPageVerbs {
 protected:
  DaemonElements() { start_path_ = "/form.html"; }
};

TEST_F(DaemonElements, GettersAndStateTests) {
  // Without a selector the text is that of the whole body; the eval supplies the expected value,
  // so the test does not repeat the page's content.
  EXPECT_EQ(browser_.ok("browser.get.text", page()), (Json{{"text", eval("document.body.innerText")}}));
  EXPECT_EQ(browser_.ok("browser.get.url", page()), (Json{{"url", pages_.url("/form.html")}}));
  EXPECT_EQ(browser_.ok("browser.get.title", page()), (Json{{"title", "Form page"}}));
  EXPECT_EQ(browser_.ok("browser.get.count", page({{"selector", "li"}})), (Json{{"count", 3}}));
  EXPECT_EQ(browser_.ok("browser.get.text", page({{"selector", "#draft"}})), (Json{{"text", "Save draft"}}));
  EXPECT_EQ(browser_.ok("browser.get.html", page({{"selector", "#draft"}})), (Json{{"html", "<button id=\"draft\">Save draft</button>"}}));
  EXPECT_EQ(browser_.ok("browser.get.value", page({{"selector", "#choice"}})), (Json{{"value", "a"}}));
  EXPECT_EQ(browser_.ok("browser.get.attr", page({{"selector", "#email"}, {"attr", "placeholder"}})), (Json{{"value", "Email"}}));
  // An attribute that the element lacks is JSON null and not an error.
  EXPECT_EQ(browser_.ok("browser.get.attr", page({{"selector", "#email"}, {"attr", "title"}})), (Json{{"value", nullptr}}));
  const Json box = browser_.ok("browser.get.box", page({{"selector", "[data-testid=card]"}}));
  EXPECT_EQ(box["width"], 120);
  EXPECT_EQ(box["height"], 30);
  // The properties may come as one string split at commas, with blanks around the names ignored,
  // or as an array as in the next call. Values are computed ones, hence the rgb() form.
  EXPECT_EQ(browser_.ok("browser.get.styles", page({{"selector", "#styled"}, {"properties", "color, margin-top"}})),
            (Json{{"ok", true}, {"styles", {{"color", "rgb(1, 2, 3)"}, {"margin-top", "7px"}}}}));
  EXPECT_EQ(browser_.ok("browser.get.styles", page({{"selector", "#styled"}, {"properties", {"color"}}}))["styles"],
            (Json{{"color", "rgb(1, 2, 3)"}}));
  EXPECT_EQ(browser_.ok("browser.is.visible", page({{"selector", "#styled"}})), (Json{{"visible", true}}));
  EXPECT_EQ(browser_.ok("browser.is.visible", page({{"selector", "#gone"}})), (Json{{"visible", false}}));
  // A missing element simply counts as not visible. The getter for text further down treats the
  // same selector as an error.
  EXPECT_EQ(browser_.ok("browser.is.visible", page({{"selector", "#missing"}})), (Json{{"visible", false}}));
  EXPECT_EQ(browser_.ok("browser.is.enabled", page({{"selector", "#off"}})), (Json{{"enabled", false}}));
  EXPECT_EQ(browser_.ok("browser.is.enabled", page({{"selector", "#user"}})), (Json{{"enabled", true}}));
  EXPECT_EQ(browser_.ok("browser.is.checked", page({{"selector", "#agree"}})), (Json{{"checked", true}}));
  EXPECT_EQ(browser_.ok("browser.is.checked", page({{"selector", "#news"}})), (Json{{"checked", false}}));
  EXPECT_THAT(browser_.error("browser.get.text", page({{"selector", "#missing"}})), HasSubstr("Element not found"));
  EXPECT_THAT(browser_.error("browser.get.colour", page()), HasSubstr("Unsupported getter"));
  EXPECT_EQ(browser_.error("browser.get.count", page()), "selector is required");
}

TEST_F(DaemonElements, RoleAndTextSearchAndLocators) {
  const Json buttons = browser_.ok("browser.find.role", page({{"role", "button"}}));
  EXPECT_EQ(buttons["ok"], true);
  EXPECT_EQ(buttons["count"], 3);
  // Names go into a set because the references come as an object whose order says nothing about
  // the page.
  std::set<std::string> names;
  for (const auto& [ref, entry] : buttons["refs"].items()) {
    EXPECT_EQ(entry["role"], "button");
    names.insert(entry["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Close dialog", "Save draft", "Save all"}));
  const Json saves = browser_.ok("browser.find.text", page({{"text", "Save"}}));
  // The search text matches a part of the name, so "Save" finds both "Save draft" and "Save all".
  EXPECT_EQ(saves["count"], 2);
  for (const auto& [ref, entry] : saves["refs"].items()) {
    EXPECT_THAT(entry["name"].get<std::string>(), ::testing::StartsWith("Save "));
    // Name, role and selector, and nothing beyond them.
    EXPECT_EQ(entry.size(), 3u);
  }
  // The search is case-sensitive, and finding nothing is a count of 0 rather than an error.
  EXPECT_EQ(browser_.ok("browser.find.text", page({{"text", "save"}}))["count"], 0);
  EXPECT_EQ(browser_.error("browser.find.role", page()), "role is required");

  // Every locator kind hands out fresh references to what it found.
  auto only = [&](const std::string& kind, Json params) {
    const Json found = browser_.ok("browser.find." + kind, page(std::move(params)));
    EXPECT_EQ(found["count"], 1) << kind << " " << found.dump();
    // An empty pair comes back when there is not exactly one reference, because begin() of an
    // empty object must not be dereferenced. The failed count above has already been recorded by
    // then.
    if (found["refs"].size() != 1) return std::make_pair(std::string(), Json::object());
    return std::make_pair(found["refs"].begin().key(), found["refs"].begin().value());
  };
  // The selector of a locator without an id starts at html, and the role given for a plain list
  // item is its tag name.
  EXPECT_EQ(only("first", {{"selector", "li"}}).second,
            (Json{{"name", "one"}, {"role", "li"}, {"selector", "html > body > ul > li:nth-of-type(1)"}}));
  EXPECT_EQ(only("last", {{"selector", "li"}}).second["name"], "three");
  // The index starts at 0, so 2 is the third item, and 3 in the call below is past the end and
  // finds nothing. `third` is kept for the click further down.
  const auto [third, described] = only("nth", {{"selector", "li"}, {"index", 2}});
  EXPECT_EQ(described["selector"], "html > body > ul > li:nth-of-type(3)");
  EXPECT_EQ(browser_.ok("browser.find.nth", page({{"selector", "li"}, {"index", 3}}))["count"], 0);
  EXPECT_EQ(only("label", {{"label", "User name"}}).second["selector"], "#user");
  EXPECT_EQ(only("label", {{"label", "Wrapped"}}).second["selector"], "#wrapped");
  // A label search also finds a button by its name, not just form fields. Without an id it gets a
  // path.
  EXPECT_EQ(only("label", {{"label", "Close dialog"}}).second,
            (Json{{"name", "Close dialog"}, {"role", "button"}, {"selector", "html > body > button:nth-of-type(1)"}}));
  EXPECT_EQ(only("placeholder", {{"placeholder", "Email"}}).second["selector"], "#email");
  EXPECT_EQ(only("testid", {{"testid", "card"}}).second["name"], "Card");
  EXPECT_EQ(only("alt", {{"alt", "Logo"}}).second["role"], "img");
  EXPECT_EQ(only("title", {{"title", "Tip"}}).second["name"], "tip");
  EXPECT_THAT(browser_.error("browser.find.near", page({{"selector", "li"}})), HasSubstr("Unsupported locator"));

  // A locator's reference works as a selector until the page changes.
  EXPECT_EQ(browser_.ok("browser.click", page({{"selector", third}})), (Json{{"ok", true}}));
  // The reference was used after several more searches had handed out theirs, so locators add to
  // the caller's references instead of replacing them as a plain snapshot does.
  EXPECT_EQ(eval("listClicks"), (Json{"three"}));
  browser_.ok("browser.reload", page());
  ASSERT_TRUE(wait_for_eval("document.readyState", "complete"));
  // The reloaded page holds the same list, and the stored selector would match again. The
  // reference is refused all the same, since it belongs to the document before the reload.
  EXPECT_EQ(browser_.error("browser.click", page({{"selector", third}})), "Stale element reference; take a new snapshot");
}

TEST_F(DaemonElements, FormVerbs) {
  // A framework's input sees a fill as the user's typing.
  EXPECT_EQ(browser_.ok("browser.fill", page({{"selector", "#controlled"}, {"value", "typed"}})),
            (Json{{"ok", true}, {"value", "typed"}}));
  // `state` is the page's own copy of the value. It follows only if the fill raised the event that
  // the page listens to.
  EXPECT_EQ(eval("state"), "typed");
  EXPECT_EQ(browser_.ok("browser.fill", page({{"selector", "#editable"}, {"value", "new text"}})),
            (Json{{"ok", true}, {"value", "new text"}}));
  // An editable element has no value property, so the text is checked in its content.
  EXPECT_EQ(eval("document.getElementById('editable').textContent"), "new text");
  EXPECT_EQ(browser_.ok("browser.select", page({{"selector", "#choice"}, {"value", "b"}})), (Json{{"ok", true}, {"value", "b"}}));
  // The page lists the ids in the order of the verbs, which shows that both the fill and the
  // selection raised an event the page noticed.
  EXPECT_EQ(eval("changes"), (Json{"editable", "choice"}));
  EXPECT_EQ(browser_.error("browser.fill", page({{"selector", "#controlled"}})), "value is required");
  EXPECT_THAT(browser_.error("browser.fill", page({{"selector", "#missing"}, {"value", "x"}})), HasSubstr("Element not found"));

  // Check clicks only when the box is not already as wanted.
  EXPECT_EQ(browser_.ok("browser.check", page({{"selector", "#agree"}})), (Json{{"checked", true}, {"ok", true}}));
  // The box starts out checked, as the state test on this page also finds. A click here would have
  // unchecked it, so the count has to stay at 0.
  EXPECT_EQ(eval("checkClicks"), 0);
  EXPECT_EQ(browser_.ok("browser.uncheck", page({{"selector", "#agree"}})), (Json{{"checked", false}, {"ok", true}}));
  // Exactly one click, and the box really changed; the reply alone would not show either.
  EXPECT_EQ(eval("checkClicks + ' ' + document.getElementById('agree').checked"), "1 false");
  EXPECT_EQ(browser_.ok("browser.check", page({{"selector", "#news"}})), (Json{{"checked", true}, {"ok", true}}));
  EXPECT_EQ(eval("document.getElementById('news').checked"), true);

  EXPECT_EQ(browser_.ok("browser.focus", page({{"selector", "#user"}})), (Json{{"ok", true}}));
  EXPECT_EQ(eval("document.activeElement.id"), "user");
  EXPECT_EQ(browser_.ok("browser.highlight", page({{"selector", "#user"}})), (Json{{"ok", true}}));
  // The comparison is with the text Chromium gives back for the style, in its own order of the
  // parts.
  EXPECT_EQ(eval("document.getElementById('user').style.outline"), "red dashed 2px");
  EXPECT_EQ(browser_.ok("browser.scroll_into_view", page({{"selector", "#off"}})), (Json{{"ok", true}}));
  // The page must be taller than the window; otherwise the browser would limit the scroll and 300
  // could not be reached.
  eval("document.body.style.height = '5000px'; 1");
  EXPECT_EQ(browser_.ok("browser.scroll", page({{"y", 300}})), (Json{{"ok", true}}));
  EXPECT_EQ(eval("window.scrollY"), 300);
  EXPECT_THAT(browser_.error("browser.scroll", page({{"selector", "#missing"}})), HasSubstr("Element not found"));
  EXPECT_EQ(browser_.error("browser.highlight", page()), "selector is required");
}

}  // namespace
}  // namespace qm::test
