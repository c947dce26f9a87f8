// The pieces of the package view that decide its speed and size: a line
// reader over one directory's files with one buffer for all of them, the
// path hash, and the key index of every packaged path. Used by one thread.
//
// Memory touched for the first time is what a build mostly pays for on a
// virtual machine (a page fault there costs tens of microseconds), so the
// index lives in one mapping that grows without copying and that the
// kernel may back with huge pages, and lists are streamed through a fixed
// buffer instead of being read whole.
#pragma once

#include <string.h>  // memrchr

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::packages::dpkg {

// The path of an MD5 list line, relative to "/", checked only as far as
// indexing needs: a hash of 32 characters, two separators, a path. The
// hash itself is checked when a match is confirmed. Empty when the line
// holds no path.
std::string_view ListedPath(std::string_view line);

namespace hash_detail {

inline constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kMulB = 0xC2B2AE3D27D4EB4FULL;
inline constexpr uint64_t kSeedA = 0x243F6A8885A308D3ULL;
inline constexpr uint64_t kSeedB = 0x13198A2E03707344ULL;
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes as a little-endian word, whatever the machine's order.
inline uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Nonzero when `w` holds a '\n' byte; its lowest set bit is in the first
// of them (the bits above it may be spurious).
inline uint64_t Newlines(uint64_t w) {
  const uint64_t x = w ^ (kOnes * '\n');
  return (x - kOnes) & ~x & kHighs;
}

// Where the first '\n' of the 16 bytes at `p` is: 0 to 15, or 16 when
// there is none.
inline int FirstNewline16(const char* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto m =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  return __builtin_ctz(m | 0x10000U);
#else
  const uint64_t m1 = Newlines(Load(p));
  if (m1 != 0) return __builtin_ctzll(m1) / 8;
  const uint64_t m2 = Newlines(Load(p + 8));
  return m2 != 0 ? 8 + __builtin_ctzll(m2) / 8 : 16;
#endif
}

// A word whose low `n` bytes (0 to 8) are set.
inline uint64_t ByteMask(int n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; }

inline uint64_t Mix(uint64_t a, uint64_t b, size_t len) {
  // Each lane's top bits depend on every bit it took in; the rotation
  // brings b's into the low half, and the multiplication carries every
  // bit into the top half, which is the part that is used.
  uint64_t h = a ^ std::rotl(b, 32) ^ static_cast<uint64_t>(len);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

}  // namespace hash_detail

// A 64-bit hash of a path, of which only the top 32 bits are well mixed
// and used. It only narrows a search (every match is confirmed against
// the package's list), so speed matters more than strength. The path is
// taken 16 bytes at a time, zero bytes added to make the last step whole
// (a path of 32 bytes has a third, empty step); of each step, the first 8
// bytes go to one lane and the next 8 to another, so that the
// multiplications of the two overlap. The length is mixed in at the end,
// which lets ForEachListedPath hash a path while it looks for the line's
// end.
uint64_t PathHash(std::string_view path);

// Bytes that must be readable after a block handed to ForEachListedPath:
// it reads whole words past a line's end rather than byte by byte.
inline constexpr size_t kBlockSlack = 64;

// Calls fn(path, PathHash(path)) for the path of each line of an MD5 list
// in [begin, end) that has one (see ListedPath). Every line of the block
// ends with '\n', and kBlockSlack bytes after `end` can be read (their
// content does not matter). The usual line, a relative path without a
// carriage return, is hashed in the same pass that finds its end; any
// other goes the plain way.
template <typename F>
void ForEachListedPath(const char* begin, const char* end, F&& fn) {
  using namespace hash_detail;
  const char* line = begin;
  while (line < end) {
    const bool usual = FirstNewline16(line) == 16 && FirstNewline16(line + 16) == 16 &&
                       line[32] == ' ' && (line[33] == ' ' || line[33] == '*') &&
                       line[34] != '\n' && line[34] != '/' && line[34] != '.';
    if (usual) {
      const char* p = line + 34;
      uint64_t a = kSeedA;
      uint64_t b = kSeedB;
      for (;;) {
        const int n = FirstNewline16(p);
        const uint64_t w1 = Load(p);
        const uint64_t w2 = Load(p + 8);
        if (n < 16) {  // the last step, without a branch on the length
          a = (a ^ (w1 & ByteMask(n < 8 ? n : 8))) * kMulA;
          b = (b ^ (w2 & ByteMask(n > 8 ? n - 8 : 0))) * kMulB;
          p += n;
          break;
        }
        a = (a ^ w1) * kMulA;
        b = (b ^ w2) * kMulB;
        p += 16;
      }
      // p is at the line's end.
      if (p[-1] != '\r') {
        const size_t len = static_cast<size_t>(p - (line + 34));
        fn(std::string_view(line + 34, len), Mix(a, b, len));
        line = p + 1;
        continue;
      }
    }
    const char* nl =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (nl == nullptr) nl = end;  // not so by contract; stay inside the block
    std::string_view path = ListedPath(std::string_view(line, static_cast<size_t>(nl - line)));
    if (!path.empty()) fn(path, PathHash(path));
    line = nl + 1;
  }
}

// Reads files line by line. Their directory is opened once; each file is
// opened relative to it without blocking (a FIFO or a device in a file's
// place cannot stall the caller) and streamed through one buffer of
// kBuffer bytes, the same for every file.
class LineReader {
 public:
  // Large enough that the few big lists (a few megabytes on a desktop-sized
  // host) cost a handful of reads each, small enough to stay in the
  // processor's cache while it is parsed; only the pages a read reaches
  // are ever touched. The kBlockSlack bytes after it are for blocks.
  static constexpr size_t kBuffer = 256 * 1024;

  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads from directory `dir` ("dir/", with its trailing slash) from now
  // on. A directory that cannot be opened makes every read fail.
  void SetDir(std::string dir);

  // Calls fn(begin, end) for blocks of whole lines of file `name`, in
  // order: each line of a block ends with '\n' (one is added to a last line
  // without it), and kBlockSlack bytes after `end` can be read. A line
  // longer than the buffer is skipped. Failure: "open DIRNAME: cause"
  // (kNotFound for a missing file), "read DIRNAME: cause", or "read
  // DIRNAME: too large" after `limit` bytes; the blocks seen until a
  // failure were handed out.
  template <typename F>
  Status ForEachBlock(const std::string& name, int64_t limit, F&& fn) {
    int fd = -1;
    if (Status st = open(name, &fd); !st) return st;
    Status st = readBlocks(fd, limit, fn);
    closeFd(fd);
    if (!st) return Status::Wrap("read " + dir_ + name, st);
    return st;
  }

  // Calls fn(line) for each line of file `name`, line ends taken off;
  // otherwise as ForEachBlock.
  template <typename F>
  Status ForEachLine(const std::string& name, int64_t limit, F&& fn) {
    return ForEachBlock(name, limit, [&fn](const char* begin, const char* end) {
      while (begin < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
        fn(std::string_view(begin, static_cast<size_t>(nl - begin)));
        begin = nl + 1;
      }
    });
  }

 private:
  Status open(const std::string& name, int* fd) const;
  static void closeFd(int fd);
  // Reads at most `room` bytes to `at`: how many, 0 at the end.
  static Result<size_t> fill(int fd, char* at, size_t room);

  template <typename F>
  Status readBlocks(int fd, int64_t limit, F& fn) {
    char* buf = buf_.get();
    size_t have = 0;        // bytes at the front not yet handed out
    bool skipping = false;  // inside a line longer than the buffer
    int64_t total = 0;
    for (;;) {
      Result<size_t> n = fill(fd, buf + have, kBuffer - have);
      if (!n) return n.error();
      total += static_cast<int64_t>(*n);
      if (total > limit) return Status::Error("too large");
      if (*n == 0) {
        if (have > 0 && !skipping) {
          buf[have] = '\n';  // the slack has room for it
          fn(static_cast<const char*>(buf), static_cast<const char*>(buf + have + 1));
        }
        return Status();
      }
      const size_t old = have;
      have += *n;
      // What a block's reader may look at past its end is never memory
      // left unwritten.
      std::memset(buf + have, 0, kBlockSlack);
      const void* last = ::memrchr(buf + old, '\n', have - old);
      if (last == nullptr) {
        if (have == kBuffer) {  // no line end in a full buffer
          skipping = true;
          have = 0;
        }
        continue;
      }
      const size_t done = static_cast<size_t>(static_cast<const char*>(last) - buf) + 1;
      size_t start = 0;
      if (skipping) {  // the rest of a long line: not handed out
        start =
            static_cast<size_t>(static_cast<const char*>(std::memchr(buf, '\n', done)) - buf) + 1;
        skipping = false;
      }
      if (start < done)
        fn(static_cast<const char*>(buf + start), static_cast<const char*>(buf + done));
      std::copy(buf + done, buf + have, buf);
      have -= done;
    }
  }

  std::string dir_;
  int dir_fd_ = -1;
  std::unique_ptr<char[]> buf_;
};

// The packaged paths as 64-bit keys: the top 32 bits of the path's hash
// above the owning package's index, 8 bytes a path. Keys are added in any
// order; Finish then groups them once into buckets by the top bits of the
// hash (a few keys each, in the order they were added), and a lookup reads
// one bucket. Add after Finish is not allowed until Clear.
class KeyIndex {
 public:
  KeyIndex() = default;
  ~KeyIndex();
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  void Add(uint64_t path_hash, uint32_t pkg) {
    if (size_ == cap_) grow();
    data_[size_++] = (path_hash & kHigh) | pkg;
  }
  void Finish();
  void Clear();
  size_t size() const { return size_; }

  // Calls fn(pkg) for each key whose hash part matches `path_hash`'s, in
  // the order they were added.
  template <typename F>
  void ForEachOwner(uint64_t path_hash, F&& fn) const {
    if (bounds_ == nullptr) return;
    const uint64_t high = path_hash & kHigh;
    const size_t b = static_cast<size_t>(path_hash >> (64 - bits_));
    for (uint32_t i = bounds_[b]; i < bounds_[b + 1]; ++i) {
      if ((keys_[i] & kHigh) == high) fn(static_cast<uint32_t>(keys_[i]));
    }
  }

 private:
  static constexpr uint64_t kHigh = 0xFFFFFFFF00000000ULL;
  void grow();

  uint64_t* data_ = nullptr;  // an anonymous mapping of mapped_ bytes
  size_t mapped_ = 0;
  size_t size_ = 0;
  size_t cap_ = 0;  // keys that fit before the mapping must grow
  // After Finish: bucket b holds keys_[bounds_[b]] up to
  // keys_[bounds_[b + 1]]; the bounds follow the keys in their mapping.
  const uint64_t* keys_ = nullptr;
  const uint32_t* bounds_ = nullptr;
  int bits_ = 0;  // the hash's top bits that name a bucket
};

}  // namespace quorvik::packages::dpkg
