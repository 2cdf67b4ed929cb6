/*
 * Joins the elements into one text, inserting each as it stands, without quoting or escaping.
 */
#include "platform/ns_array.h"

namespace qm::platform {

std::string array_description(const std::vector<std::string>& elements) {
  std::string text = "(";
  for (size_t i = 0; i < elements.size(); ++i) text += (i == 0 ? "\n    " : ",\n    ") + elements[i];
  return text + "\n)";
}

}  // namespace qm::platform
