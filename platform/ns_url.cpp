/*
 * Builds file URLs whose stored path has its trailing slashes cut.
 */
#include "platform/ns_url.h"

NSURL* NSURL::file_url(std::string path, bool is_directory) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return new NSURL(std::move(path), is_directory);
}

NSURL* NSURL::appending(const std::string& component, bool is_directory) const {
  std::string joined = path_;
  // Adds one separator: "/a" and "b" give "/a/b", "/" and "b" give "/b".
  if (joined.empty() || joined.back() != '/') joined += '/';
  return file_url(joined + component, is_directory);
}
