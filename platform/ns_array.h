// The description NSArray gives of a list: "(", a line feed, each element
// indented by four spaces with ",\n" between them, a line feed and ")";
// "(\n)" for an empty list.
#pragma once

#include <string>
#include <vector>

namespace qm::platform {

std::string array_description(const std::vector<std::string>& elements);

}  // namespace qm::platform
