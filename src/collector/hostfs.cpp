/*
 * Lists directories, reads symbolic links and parses the short numbers and fields found in host
 * files. Failures to list a directory or read a single link come back as errors naming the path,
 * while ForEachLinkText passes over entries it cannot read as links and reports only whether the
 * whole directory was walked. The number parsers share parseSigned, which takes the whole text or
 * nothing. No state is kept between calls.
 */
#include "collector/hostfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/file.h"

namespace quorvik::collector::hostfs {

// Entries come in the order readdir gives them. The type is passed on as reported and can be
// DT_UNKNOWN on some file systems, so callers need a fallback.
Result<std::vector<DirEntry>> ListDirUnsorted(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return util::PathError("open", path, errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every turn because the work in between may have set it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      // A failure midway discards the names gathered so far, so a partial list is never taken for
      // a full one.
      if (err != 0) return util::PathError("readdirent", path, err);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  return out;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  auto entries = ListDirUnsorted(path);
  if (!entries) return entries;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: the byte-wise order ("10" before "9").
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadLink(const std::string& path) {
  // Most links fit the stack buffer; only longer ones pay for the loop.
  char first[512];
  ssize_t len = ::readlink(path.c_str(), first, sizeof first);
  if (len < 0) return util::PathError("readlink", path, errno);
  // readlink cuts a long text off silently and adds no terminator. A result that fills the buffer
  // may therefore be incomplete, so a text of exactly 512 bytes is read again with 1024.
  if (static_cast<size_t>(len) < sizeof first) return std::string(first, static_cast<size_t>(len));
  std::string buf(2 * sizeof first, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return util::PathError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Possibly truncated: grow and ask again.
    buf.resize(buf.size() * 2);
  }
}

namespace {

// The text of link `name` in the directory open as `dir_fd`, or false.
bool readLinkAt(int dir_fd, const char* name, std::string* out) {
  char first[512];
  ssize_t len = ::readlinkat(dir_fd, name, first, sizeof first);
  if (len < 0) return false;
  if (static_cast<size_t>(len) < sizeof first) {
    out->assign(first, static_cast<size_t>(len));
    return true;
  }
  // From here on `out` serves as the read buffer, so after a false return its content means
  // nothing.
  out->assign(2 * sizeof first, '\0');
  for (;;) {
    len = ::readlinkat(dir_fd, name, out->data(), out->size());
    if (len < 0) return false;
    if (static_cast<size_t>(len) < out->size()) {
      out->resize(static_cast<size_t>(len));
      return true;
    }
    out->resize(out->size() * 2);
  }
}

}  // namespace

// False can also mean that reading stopped midway, after `fn` has already seen some links. The
// view given to `fn` is overwritten by the next entry.
bool ForEachLinkText(const std::string& path, const std::function<void(std::string_view)>& fn) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  // This descriptor belongs to `dir` and is closed by closedir, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(dir);
  std::string text;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      return err == 0;
    }
    const char* name = e->d_name;
    // Skips just "." and ".."; names such as ".x" or "..x" go on to the link read.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (readLinkAt(dir_fd, name, &text)) fn(text);
  }
}

// Linux adds this suffix to links under /proc whose target has been unlinked. It is removed once,
// and only at the very end: "/tmp/a (deleted)" gives "/tmp/a".
std::string StripDeleted(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() >= kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
    link.remove_suffix(kDeleted.size());
  }
  return std::string(link);
}

// A path that ends in a slash gives an empty string.
std::string LastPathElement(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

namespace {

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // The comparison with `base` turns away 'a' to 'f' in decimal, and -1 passes through unchanged.
  return v < base ? v : -1;
}

// Parses an optionally signed number in `base` whose value lies within
// [-(max+1), max].
std::optional<int64_t> parseSigned(std::string_view s, int base, uint64_t max) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t limit = neg ? max + 1 : max;
  uint64_t v = 0;
  for (char c : s) {
    int d = digitValue(c, base);
    if (d < 0) return std::nullopt;
    // Tested before multiplying, so `v` cannot wrap. For INT64_MAX, which ends in 807, v =
    // 922337203685477580 may still take a 7, but with an 8 the quotient drops to
    // 922337203685477579 and the number is refused.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The lowest value has no positive counterpart in int64_t, so it is built as -max - 1 instead of
  // by negation.
  if (neg) return v == max + 1 ? -static_cast<int64_t>(max) - 1 : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<int64_t> ParsePidName(std::string_view name) {
  // ParseDecimal would accept a sign, so the first character must be a digit: "+12" is refused
  // here. "12a" passes this test and fails in the parser.
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  return ParseDecimal(name);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  return parseSigned(s, 10, static_cast<uint64_t>(INT64_MAX));
}

// "7fffffff" gives 2147483647, while "80000000" is out of range and not read as negative. A "0x"
// prefix is refused, as 'x' is no digit.
std::optional<int64_t> ParseHex32(std::string_view s) {
  return parseSigned(s, 16, static_cast<uint64_t>(INT32_MAX));
}

// Splits at ASCII white space only, so a NO-BREAK SPACE stays inside its field, unlike in
// hosttext::Fields. The views point into `s`.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace quorvik::collector::hostfs
