// Our declaration of the engine's string: UTF-16, made from and read back as
// UTF-8.
#pragma once

#include <string>
#include <string_view>

class CefString {
 public:
  CefString() = default;
  CefString(const char* utf8) : CefString(std::string_view(utf8 ? utf8 : "")) {}
  CefString(const std::string& utf8) : CefString(std::string_view(utf8)) {}
  CefString(std::string_view utf8);
  CefString(std::u16string utf16) : text_(std::move(utf16)) {}

  // UTF-8; unpaired surrogates become U+FFFD.
  std::string ToString() const;
  const std::u16string& ToString16() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t length() const { return text_.size(); }
  const char16_t* c_str() const { return text_.c_str(); }
  void clear() { text_.clear(); }
  bool operator==(const CefString& other) const { return text_ == other.text_; }

 private:
  std::u16string text_;
};
