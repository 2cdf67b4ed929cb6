// A JSON line turned into the compact writer's text without a tree, and
// members read back out of such a text. A provider's stream of records is
// stored and sent as compact text; building, writing and freeing a tree for
// every line cost more than all the rest of its path.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Rewrites one JSON object text into exactly the bytes dump_json writes for
// the value parse_json_strict reads from it: white space dropped, members
// in ascending order of their keys, strings and numbers in the writer's
// form. One pass over the text; member spans live in buffers the rewriter
// keeps from line to line. Declines (false, `out` as it was) whatever it
// does not prove equal: any text the strict parser refuses, a value other
// than an object, a repeated key, a key with an escape, a number not
// already in the writer's form, nesting past `kMaxRewriteDepth`. The caller
// then takes the parser's road for that text.
class CompactJsonRewriter {
 public:
  static constexpr int kMaxRewriteDepth = 64;

  bool append(std::string_view text, std::string& out);

 private:
  struct Member {
    std::string_view key;  // the key's bytes (it has no escape)
    size_t begin = 0;      // the member's text in `out`, from its key's quote
    size_t end = 0;
  };

  bool value(int depth);
  bool object(int depth);
  bool array(int depth);
  bool next_item(char close, bool* more);
  bool string(std::string_view* plain_key);
  bool escape();
  bool number();
  bool literal(std::string_view word);
  void skip_space();

  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::string* out_ = nullptr;
  std::vector<Member> members_;
  std::vector<size_t> order_;
  std::string scratch_;
};

// The text of the value at `path` (object members from the root) in a text
// that is dump_json's output; nullopt when a step is missing or not an
// object. Only for such texts: nothing is checked on the way.
std::optional<std::string_view> compact_json_member(std::string_view compact,
                                                    std::initializer_list<std::string_view> path);
// The values of the members `names` of the object `object` (such a text),
// in one pass: `found[i]` for `names[i]`, nullopt when absent.
void compact_json_members(std::string_view object, std::span<const std::string_view> names,
                          std::optional<std::string_view>* found);
inline void compact_json_members(std::string_view object, std::initializer_list<std::string_view> names,
                                 std::optional<std::string_view>* found) {
  compact_json_members(object, std::span<const std::string_view>(names.begin(), names.size()), found);
}
// The string at `path` in such a text; nullopt when absent or not a string.
std::optional<std::string> compact_json_string(std::string_view compact,
                                               std::initializer_list<std::string_view> path);
// The string value a member text (from compact_json_member) holds, when it
// is a string.
std::optional<std::string> compact_json_string_value(std::string_view value_text);

}  // namespace qm
