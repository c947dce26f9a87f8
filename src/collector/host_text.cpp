/*
 * Splits text into lines and words, and cleans paths, mostly by handing out views into the input
 * instead of copies. ReadLines streams a file through a fixed buffer and copies only a line that
 * crosses from one read into the next, while ForEachLine does the same split on text already in
 * memory; both pass their lines through dropCR. Fields relies on spaceAt to recognise white space
 * of one to three bytes.
 */
#include "collector/host_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"
#include "util/text.h"

namespace quorvik::collector::hosttext {
namespace {

// Length of the white-space character at s[i], or 0 when s[i] does not start
// one. Only well-formed UTF-8 sequences count.
size_t spaceAt(std::string_view s, size_t i) {
  // Bytes are compared as unsigned, since a plain char of 0x80 or more may be negative. There is
  // no bounds check here, so `left` has to be tested before b(1) or b(2) is used.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) {
    return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // NEL, NO-BREAK SPACE
  }
  // A sequence cut off by the end of the text is not white space: "x" followed by E2 80 stays one
  // word.
  if (left < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char t = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3 && b(1) == 0x80) return b(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Removes one carriage return at most: "a\r\r" becomes "a\r".
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// `start` is npos between words. Stepping one byte at a time through a word is enough, because the
// lead bytes spaceAt looks for never occur as continuation bytes in well-formed UTF-8.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// `to` may lie past the end, and a `from` past the end gives an empty string.
std::string JoinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < words.size() && i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// The view given to `fn` points into the read buffer or `pending` and is valid only during that
// call; a caller that keeps a line must copy it.
Result<size_t> ReadLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return util::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Wrap("open " + path, Status::Error("not a regular file"));
  }
  // `pending` holds the start of a line that spans reads, never more than
  // one line's limit; past it the rest of that line is passed over.
  std::string pending;
  bool skipping = false;
  size_t skipped = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return util::PathError("read", path, err);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (skipping) {
        if (nl == std::string_view::npos) break;
        skipping = false;
        ++skipped;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // `take` leaves out the line feed, hence >=: 65535 bytes plus a line feed fill the
      // 65536-byte limit and are kept, while 65536 bytes are too many. A carriage return counts
      // towards the length.
      if (pending.size() + take >= kMaxLineBytes) {
        pending.clear();
        if (nl == std::string_view::npos) {
          // The line is not counted yet. That happens once, when its line feed turns up in a later
          // read or when the file ends.
          skipping = true;
          break;
        }
        ++skipped;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        fn(dropCR(chunk.substr(0, nl)));
      } else {
        pending.append(chunk.substr(0, nl));
        fn(dropCR(pending));
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The file may end without a line feed. An overlong last line still counts as skipped, and a
  // shorter one is still delivered.
  if (skipping) {
    ++skipped;
  } else if (!pending.empty()) {
    fn(dropCR(pending));
  }
  return skipped;
}

std::string SkippedLongLineText(std::string_view collector, std::string_view path) {
  return "[" + std::string(collector) + "] skipped a line longer than " +
         util::SizeText(kMaxLineBytes) + " in " + util::EscapeControl(path);
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      fn(dropCR(text));
      return;
    }
    fn(dropCR(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
}

// Since ".." is counted in `leading_up` only while no name is held, the kept ones all belong in
// front. "../../x/./y/" gives a count of 2 and the parts x and y, hence "../../x/y".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_up = 0;  // ".." elements a relative path cannot drop
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view el = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leading_up;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < leading_up; ++i) out += i == 0 ? ".." : "/..";
  for (auto el : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(el);
  }
  return out.empty() ? "." : out;
}

}  // namespace quorvik::collector::hosttext
