// The one-pass scan of an MD5 list over arbitrary bytes: it must find the
// same paths with the same hashes as splitting the text into lines and
// reading each on its own, and never read outside its block and slack.
// Seeds: testdata/fuzz/md5sums_scan_fuzz/.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "packages/dpkg_index.h"

namespace dpkg = quorvik::packages::dpkg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block holds whole lines: the input, with a line end added when its
  // last line has none, then exactly the slack the scan may read.
  const size_t block = size + (size > 0 && data[size - 1] != '\n' ? 1 : 0);
  std::unique_ptr<char[]> buf(new char[block + dpkg::kBlockSlack]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  if (block > size) buf[size] = '\n';
  std::memset(buf.get() + block, '\n', dpkg::kBlockSlack);

  // The plain way.
  struct Found {
    std::string_view path;
    uint64_t hash;
  };
  std::unique_ptr<Found[]> want(new Found[block + 1]);
  size_t wanted = 0;
  for (size_t pos = 0; pos < block;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + pos, '\n', block - pos));
    const size_t end = static_cast<size_t>(nl - buf.get());
    std::string_view path = dpkg::ListedPath(std::string_view(buf.get() + pos, end - pos));
    if (!path.empty()) want[wanted++] = {path, dpkg::PathHash(path)};
    pos = end + 1;
  }

  size_t seen = 0;
  dpkg::ForEachListedPath(buf.get(), buf.get() + block, [&](std::string_view p, uint64_t h) {
    if (seen >= wanted || p != want[seen].path || h != want[seen].hash) __builtin_trap();
    ++seen;
  });
  if (seen != wanted) __builtin_trap();
  return 0;
}
