// Lexical path cleaning, shared by the configuration paths and the
// filesystem collector.
#pragma once

#include <string>
#include <string_view>

namespace quorvik::util {

// Repeated slashes collapse, "." elements go, ".." removes the element
// before it (at the root it stays at the root; a relative path keeps a
// leading ".."), a trailing slash is dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace quorvik::util
