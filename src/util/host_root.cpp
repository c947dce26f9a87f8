/*
 * Joins a root directory and a host path by string work alone, without touching the file system.
 */
#include "util/host_root.h"

namespace quorvik::util {

std::string HostPath(std::string_view root, std::string_view abs_path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root == "/") return std::string(abs_path);
  std::string out(root);
  // Keeps "/fix" and "proc" from becoming "/fixproc".
  if (abs_path.empty() || abs_path.front() != '/') out.push_back('/');
  out.append(abs_path);
  return out;
}

}  // namespace quorvik::util
