// URL components as Foundation reads a URL string: which parts are present
// (empty ones included), the percent-encoded path, the port, and strings
// that are not URL references.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ns_url_components.h"

namespace qm::platform {
namespace {

using Text = std::optional<std::string>;

TEST(URLComponents, PartsAsFoundationGivesThem) {
  struct Case {
    const char* text;
    Text scheme, user, password, host;
    // Wider than a real port, because 99999 is kept as written rather than refused or cut to 16
    // bits.
    std::optional<int64_t> port;
    std::string path;
    Text query, fragment;
  };
  const auto none = std::nullopt;
  for (const Case& c : {
           Case{"https://example.com", "https", none, none, "example.com", none, "", none, none},
           Case{"HTTPS://Example.COM:8443/", "HTTPS", none, none, "Example.COM", 8443, "/", none, none},
           Case{"http://u:p@h:1/a%20b?q=1#f", "http", "u", "p", "h", 1, "/a%20b", "q=1", "f"},
           Case{"http://u@h", "http", "u", none, "h", none, "", none, none},
           Case{"http://:@h", "http", "", "", "h", none, "", none, none},
           Case{"http://h/?", "http", none, none, "h", none, "/", "", none},
           Case{"http://h#", "http", none, none, "h", none, "", none, ""},
           Case{"http://h:", "http", none, none, "h", none, "", none, none},
           Case{"http://h:99999", "http", none, none, "h", 99999, "", none, none},
           Case{"http://[::1]:8080/x", "http", none, none, "::1", 8080, "/x", none, none},
           Case{"mailto:a@example.com", "mailto", none, none, none, none, "a@example.com", none, none},
           Case{"/relative/path?x", none, none, none, none, none, "/relative/path", "x", none},
           Case{"file:///etc/hosts", "file", none, none, "", none, "/etc/hosts", none, none},
       }) {
    SCOPED_TRACE(c.text);
    const auto parts = url_components(c.text);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->user, c.user);
    EXPECT_EQ(parts->password, c.password);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->percent_encoded_path, c.path);
    EXPECT_EQ(parts->query, c.query);
    EXPECT_EQ(parts->fragment, c.fragment);
  }
}

TEST(URLComponents, StringsThatAreNotURLs) {
  // Covers a space, broken percent escapes, a letter in the port, unbalanced or misplaced
  // brackets, a control character and raw non-ASCII bytes. The 19-digit port would still fit in
  // int64_t, so its refusal comes from a stricter limit than overflow.
  for (const char* text : {"http://exa mple.com", "http://h/%zz", "http://h/%4", "http://h:8a/", "http://[::1",
                           "http://[::1]x/", "http://h]/", "http://h\x01/", "http://h/\xc3\xa9",
                           "http://h:1234567890123456789/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(url_components(text));
  }
}

}  // namespace
}  // namespace qm::platform
