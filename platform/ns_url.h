// NSURL, as far as the Mac programs use it: file URLs.
#pragma once

#include <string>

#include "platform/counted_object.h"

struct NSURL final : qm::platform::CountedObject {
  // A file URL of `path` (one reference for the caller); a directory URL
  // when `is_directory`.
  static NSURL* file_url(std::string path, bool is_directory);
  bool is_file_url() const { return true; }
  bool has_directory_path() const { return is_directory_; }
  // The path as given (absolute when the URL is); a directory URL's path has
  // no trailing separator unless it is "/".
  const std::string& path() const { return path_; }
  // The file-system representation; empty when the URL has none.
  const std::string& file_system_representation() const { return path_; }
  // A new URL (one reference) of this one's path with `component` appended.
  NSURL* appending(const std::string& component, bool is_directory) const;

 private:
  NSURL(std::string path, bool is_directory) : path_(std::move(path)), is_directory_(is_directory) {}
  ~NSURL() override = default;
  std::string path_;
  bool is_directory_;
};
