#pragma once
// Wildcard matching of names in one folder: '*' stands for any run of characters, every other
// character for itself, letters without regard to case; a name beginning with "." never matches.
#include <string_view>

namespace qorva::tools {

bool wildcard_match(std::string_view name, std::string_view pattern);

}  // namespace qorva::tools
