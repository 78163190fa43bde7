#pragma once
// Lexical cleaning of slash-separated paths: collapse "//", drop ".", resolve
// "..", never climb above the root of a rooted path. The result ends in "/"
// only when it is "/" itself; an empty result is ".".

#include <string>
#include <string_view>

namespace common {

std::string clean_path(std::string_view path);

// True when path is rooted and already clean: clean_path would return it as
// it is.
bool is_clean_rooted_path(std::string_view path);

}  // namespace common
