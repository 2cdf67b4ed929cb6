/*
 * Carries out the browser.cookies.* and browser.storage.* verbs for one page. Cookie verbs go to
 * Chromium as Network commands, while storage verbs run an embedded script inside the page.
 * Listing cookies has two routes that must give the same answer: CookieListWriter turns the raw
 * reply straight into the answer text in one pass, and whatever it declines is parsed, filtered by
 * matching_cookies and dumped. Clearing uses the same filter, then deletes the matches one by one.
 * Failures travel as the text alternative of the result variants.
 */
#include "browser_host/cookies_storage.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "browser_host/cdp.h"
#include "browser_host/data_scripts.h"
#include "browser_host/page_scripts.h"

namespace qm::browser {

namespace {

// Reads the cookie list of a Network.getAllCookies reply message in one
// pass and writes the answer of browser.cookies.get as dump_json would
// write it from the parsed reply: the members of each cookie in ascending
// order, strings and numbers in dump_json's form. The common values (text
// of printable ASCII, small integers, literals) are copied as they are;
// anything else is read and written by the JSON layer itself. Declines
// (nullopt) for every message the parsed path may answer otherwise: an
// error, a missing or odd list, a repeated member, text it cannot check.
class CookieListWriter {
 public:
  // Keeps a view of the message and pointers into `params`, so both must outlive the writer. A
  // filter that is not text is ignored, as in matching_cookies.
  CookieListWriter(std::string_view message, const Json& params) : s_(message) {
    const Json* name = json_member(params, "name");
    const Json* domain = json_member(params, "domain");
    if (name && name->is_string()) name_ = name;
    if (domain && domain->is_string()) domain_ = domain;
  }

  // Good for one call, since it consumes the input position and moves the output away. For
  // {"id":7,"result":{"cookies":[{"name":"a"}]}} the id is checked and dropped, and the text is
  // {"cookies":[{"name":"a"}],"ok":true}.
  std::optional<std::string> write() {
    out_ = "{\"cookies\":";
    out_.reserve(s_.size() + 32);
    space();
    bool has_result = false;
    std::vector<std::string_view> keys;
    if (!object([&](std::string_view key) {
          keys.push_back(key);
          // Returning false ends the pass, so the parsed path words the failure.
          if (key == "error") return false;
          if (key != "result") return skip_checked(1);
          has_result = true;
          return result();
        })) {
      return std::nullopt;
    }
    space();
    // A repeated "result" has already written a second list into `out_` by now; the `distinct`
    // check discards that text. Anything left after the closing brace declines the message too.
    if (at_ != s_.size() || !has_result || !distinct(keys)) return std::nullopt;
    out_ += ",\"ok\":true}";
    return std::move(out_);
  }

 private:
  struct Member {
    std::string_view key;
    size_t begin = 0;  // the member's written value in cookie_
    size_t end = 0;
  };

  // The nesting at which a value of a cookie lies in the message.
  static constexpr int kCookieValueDepth = 4;

  bool result() {
    space();
    bool has_list = false;
    std::vector<std::string_view> keys;
    if (!object([&](std::string_view key) {
          keys.push_back(key);
          if (key != "cookies") return skip_checked(2);
          has_list = true;
          return list();
        })) {
      return false;
    }
    return has_list && distinct(keys);
  }

  bool list() {
    space();
    if (!take('[')) return false;
    out_ += '[';
    // Tracks kept cookies rather than read ones, so a filtered-out first cookie leaves no stray
    // comma.
    bool first_kept = true;
    space();
    if (take(']')) {
      out_ += ']';
      return true;
    }
    for (;;) {
      if (!cookie(first_kept)) return false;
      space();
      if (take(']')) break;
      if (!take(',')) return false;
    }
    out_ += ']';
    return true;
  }

  // One cookie, written after the kept ones when the filter keeps it.
  bool cookie(bool& first_kept) {
    space();
    members_.clear();
    cookie_.clear();
    // Values go to `cookie_` first, because neither the member order nor the filter's verdict is
    // known until the whole cookie is read. For {"value":"1","name":"a"} the scratch text is
    // "1""a" with ranges 0 to 3 and 3 to 6, and the output becomes {"name":"a","value":"1"}.
    // Offsets are stored because the string may move as it grows; the keys are views into the
    // message and stay put.
    if (!object([&](std::string_view key) {
          Member member{key, cookie_.size(), 0};
          if (!value_text(cookie_)) return false;
          member.end = cookie_.size();
          members_.push_back(member);
          return true;
        })) {
      return false;
    }
    std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    // Sorting puts equal keys side by side. A repeated one declines the whole message, even if the
    // filter would drop this cookie.
    for (size_t i = 1; i < members_.size(); ++i) {
      if (members_[i].key == members_[i - 1].key) return false;
    }
    if (!keeps(name_, "name") || !keeps(domain_, "domain")) return true;
    if (!first_kept) out_ += ',';
    first_kept = false;
    out_ += '{';
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out_ += ',';
      out_ += '"';
      out_ += members_[i].key;
      out_ += "\":";
      out_.append(cookie_, members_[i].begin, members_[i].end - members_[i].begin);
    }
    out_ += '}';
    return true;
  }

  // Whether the cookie's member equals the filter's text (no filter keeps
  // every cookie).
  bool keeps(const Json* wanted, std::string_view key) const {
    if (!wanted) return true;
    for (const Member& member : members_) {
      if (member.key != key) continue;
      // Compares parsed values rather than text, since the written form may contain escapes that
      // the filter's string does not. A cookie without the member fails the filter.
      auto written = parse_json_strict(std::string_view(cookie_).substr(member.begin, member.end - member.begin));
      return written && *written == *wanted;
    }
    return false;
  }

  // An object of members with keys of printable ASCII; `member` reads each
  // value.
  template <typename Read>
  bool object(Read member) {
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      auto key = plain_string();
      if (!key) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!member(*key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // One value of a cookie, written to `out` in dump_json's form.
  bool value_text(std::string& out) {
    const size_t begin = at_;
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      if (auto text = plain_string()) {
        out += '"';
        out += *text;
        out += '"';
        return true;
      }
      // plain_string may have stopped halfway through, so the general route below starts again
      // from the opening quote.
      at_ = begin;
    } else if (c == 't' || c == 'f' || c == 'n') {
      for (std::string_view literal : {"true", "false", "null"}) {
        // Only the prefix is compared: for trueX this copies true, and the X then makes object()
        // fail, as it is neither a comma nor a closing brace.
        if (s_.substr(at_, literal.size()) == literal) {
          at_ += literal.size();
          out += literal;
          return true;
        }
      }
      return false;
    } else if (small_integer()) {
      out.append(s_.substr(begin, at_ - begin));
      return true;
    }
    // Escaped or non-ASCII text, other numbers, nested values.
    at_ = begin;
    if (!skip()) return false;
    // Parsed alone, the value would lose the nesting around it, so its depth allowance is lowered
    // by 2 * 4 = 8. A refusal here only sends the message to the parsed path.
    auto value = parse_json_strict(s_.substr(begin, at_ - begin), nullptr, kMaxJsonDepth - 2 * kCookieValueDepth);
    if (!value) return false;
    append_json_to(*value, out);
    return true;
  }

  // A value the answer leaves out, checked by the JSON layer.
  bool skip_checked(int depth) {
    const size_t begin = at_;
    if (!skip()) return false;
    return parse_json_strict(s_.substr(begin, at_ - begin), nullptr, kMaxJsonDepth - 2 * depth).has_value();
  }

  // Moves past one value without checking it.
  bool skip() {
    const size_t begin = at_;
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '"') return skip_string();
    if (s_[at_] == '{' || s_[at_] == '[') {
      int depth = 0;
      while (at_ < s_.size()) {
        const char c = s_[at_];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++at_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    while (at_ < s_.size() && std::string_view(",}] \t\n\r").find(s_[at_]) == std::string_view::npos) ++at_;
    // False for an empty value, as when a comma directly follows the colon.
    return at_ > begin;
  }

  // A backslash takes the next byte with it, so an escaped quote does not end the string. A
  // backslash at the very end moves the position past the text, which the following size test
  // catches.
  bool skip_string() {
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') at_ += s_[at_] == '\\' ? 2 : 1;
    if (at_ >= s_.size()) return false;
    ++at_;
    return true;
  }

  // "-"? digits without a leading zero, few enough for a 64-bit integer,
  // and not followed by more of a number.
  bool small_integer() {
    size_t i = at_;
    if (i < s_.size() && s_[i] == '-') ++i;
    const size_t first = i;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    const size_t digits = i - first;
    if (digits == 0 || digits > 18) return false;
    if (s_[first] == '0' && (digits > 1 || first != at_)) return false;  // "-0" is read as 0
    if (i < s_.size() && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return false;
    at_ = i;
    return true;
  }

  // A string of printable ASCII without escapes (written as it is).
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const size_t begin = at_;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ >= s_.size()) return std::nullopt;
    // The length is computed up to the closing quote, and the increment then steps past it.
    return s_.substr(begin, at_++ - begin);
  }

  // Takes its own copy because it sorts the keys.
  static bool distinct(std::vector<std::string_view> keys) {
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }

  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  std::string_view s_;
  size_t at_ = 0;
  // Null means no filter on that member.
  const Json* name_ = nullptr;
  const Json* domain_ = nullptr;
  std::string out_;
  // Scratch for the current cookie, cleared for each one along with `members_`.
  std::string cookie_;
  std::vector<Member> members_;
};

// The cookies of a Network.getAllCookies reply whose "name" and "domain"
// equal the params' (when given as text; no domain matching rules).
std::variant<Json, std::string> matching_cookies(CdpResult reply, const Json& params) {
  if (auto* error = std::get_if<std::string>(&reply)) return *error;
  Json& result = std::get<Json>(reply);
  auto cookies = result.is_object() ? result.find("cookies") : result.end();
  if (cookies == result.end() || !cookies->is_array()) return std::string("Chromium returned no cookies");
  const Json* name = json_member(params, "name");
  const Json* domain = json_member(params, "domain");
  Json kept = Json::array();
  for (Json& cookie : *cookies) {
    const Json* cookie_name = json_member(cookie, "name");
    const Json* cookie_domain = json_member(cookie, "domain");
    if (name && name->is_string() && !(cookie_name && *cookie_name == *name)) continue;
    if (domain && domain->is_string() && !(cookie_domain && *cookie_domain == *domain)) continue;
    kept.push_back(std::move(cookie));
  }
  return kept;
}

std::variant<Json, std::string> matching_cookies(BrowserPage& page, const Json& params) {
  return matching_cookies(send_page_command(page, "Network.getAllCookies", Json::object()), params);
}

PageResult get_cookies(BrowserPage& page, const Json& params) {
  return cookie_list_result(send_page_command(page, "Network.getAllCookies", Json::object()), params);
}

// With no text filter this deletes every cookie in the reply. Deletions are separate commands, so
// a failure midway returns its text with the earlier cookies already gone.
PageResult clear_cookies(BrowserPage& page, const Json& params) {
  auto kept = matching_cookies(page, params);
  if (auto* error = std::get_if<std::string>(&kept)) return *error;
  for (const Json& cookie : std::get<Json>(kept)) {
    Json target = Json::object();
    // The path is sent too, as cookies may share a name and domain and differ only in path.
    for (const char* member : {"name", "domain", "path"}) {
      const Json* value = json_member(cookie, member);
      target[member] = value ? *value : Json(nullptr);
    }
    auto deleted = send_page_command(page, "Network.deleteCookies", target);
    if (auto* error = std::get_if<std::string>(&deleted)) return *error;
  }
  return Json{{"ok", true}};
}

PageResult set_cookie(BrowserPage& page, const Json& params) {
  std::string error;
  auto name = require_string_param(params, "name", error);
  if (!name) return error;
  auto value = require_string_param(params, "value", error);
  if (!value) return error;
  const Json* path = json_member(params, "path");
  Json cookie{{"name", *name}, {"value", *value}, {"path", path && path->is_string() ? *path : Json("/")}};
  if (const Json* domain = json_member(params, "domain"); domain && domain->is_string()) {
    cookie["domain"] = *domain;
  } else {
    // Scoped by Chromium to the page's current address.
    if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) {
      return std::string(kBrowserStoppedText);
    }
    // The reader thread updates the address, hence the lock. It is released at the end of this
    // block, before the command is sent: the same thread delivers replies and would otherwise wait
    // on this lock when an event arrives first.
    LivePageState& live = *page.browser->connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    cookie["url"] = live.url;
  }
  auto reply = send_page_command(page, "Network.setCookie", cookie);
  if (auto* failed = std::get_if<std::string>(&reply)) return *failed;
  const Json* success = json_member(std::get<Json>(reply), "success");
  // A refusal by Chromium is reported as "ok": false, not as a failure text. A reply without a
  // boolean "success" counts as success.
  return Json{{"ok", success && success->is_boolean() ? *success : Json(true)}};
}

PageResult storage_verb(BrowserPage& page, const std::string& method, const Json& params) {
  std::string error;
  auto kind = require_string_param(params, "type", error);
  if (!kind) return error;
  if (*kind != "local" && *kind != "session") return std::string("Storage type must be local or session");
  // Missing parameters are passed to the script as null.
  auto member = [&](const char* name) {
    const Json* value = json_member(params, name);
    return value ? *value : Json(nullptr);
  };
  // The part after the last dot names the operation: browser.storage.get gives get.
  const std::string operation = method.substr(method.rfind('.') + 1);
  return evaluate_in_page(
      page, page_script_call(embedded_browser_storage_script(), {*kind, member("key"), member("value"), operation}),
      true);
}

}  // namespace

// nullopt means the method belongs to neither group; a verb that failed still returns a value,
// holding the text.
std::optional<PageResult> route_cookie_storage_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.cookies.get") return get_cookies(page, params);
  if (method == "browser.cookies.clear") return clear_cookies(page, params);
  if (method == "browser.cookies.set") return set_cookie(page, params);
  if (method == "browser.storage.get" || method == "browser.storage.set" || method == "browser.storage.clear") {
    return storage_verb(page, method, params);
  }
  return std::nullopt;
}

// Builds the parsed form of the answer, both for get_cookies and for the fallback in
// cookie_list_text, so the filter rules stay in one place.
PageResult cookie_list_result(CdpResult reply, const Json& params) {
  auto kept = matching_cookies(std::move(reply), params);
  if (auto* error = std::get_if<std::string>(&kept)) return *error;
  return Json{{"ok", true}, {"cookies", std::get<Json>(std::move(kept))}};
}

std::optional<std::string> write_cookie_list_text(std::string_view message, const Json& params) {
  return CookieListWriter(message, params).write();
}

// A declined fast pass is not an error: the message is read again in full, and only this second
// reading can produce a failure text.
std::variant<BrowserResultText, std::string> cookie_list_text(std::string_view message, const Json& params) {
  if (auto text = write_cookie_list_text(message, params)) return BrowserResultText{std::move(*text)};
  auto answer = cookie_list_result(cdp_reply_result(message), params);
  if (auto* failed = std::get_if<std::string>(&answer)) return std::move(*failed);
  return BrowserResultText{dump_json(std::get<Json>(answer))};
}

namespace {

// Fetches the reply unread, so that cookie_list_text can scan the raw text without building a Json
// tree first. The wait is limited to 30 seconds.
std::variant<CdpReplyMessage, std::string> all_cookies_message(BrowserPage& page) {
  if (!page.browser) return std::string(kBrowserStoppedText);
  return send_cdp_command_for_message(*page.browser->connection, page.cdp_session_id, "Network.getAllCookies",
                                      Json::object(), 30);
}

}  // namespace

std::variant<BrowserResultText, std::string> cookie_list_text(BrowserPage& page, const Json& params) {
  auto reply = all_cookies_message(page);
  if (auto* failed = std::get_if<std::string>(&reply)) return std::move(*failed);
  return cookie_list_text(std::get<CdpReplyMessage>(reply).text, params);
}

// Returns Chromium's own result object, unfiltered and without the "ok" member that the verbs add.
PageResult read_all_cookies(BrowserPage& page) {
  auto reply = all_cookies_message(page);
  if (auto* failed = std::get_if<std::string>(&reply)) return std::move(*failed);
  return cdp_reply_result(std::get<CdpReplyMessage>(reply).text);
}

}  // namespace qm::browser
