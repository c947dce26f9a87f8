// Paths on the observed host. Collectors read the host below a root
// directory: "/" on a live host, a fixture tree in tests. Every host path is
// built through HostPath so the two cases take the same code.
#pragma once

#include <string>
#include <string_view>

namespace quorvik::util {

// `abs_path` (an absolute host path such as "/proc/1/stat") below `root`.
// With root "/" (or empty) the path is returned unchanged.
std::string HostPath(std::string_view root, std::string_view abs_path);

}  // namespace quorvik::util
