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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::collector::dpkg {

// A 64-bit hash of a path, eight bytes at a time. It only narrows a search
// (every match is confirmed against the package's list), so speed matters
// more than strength.
uint64_t PathHash(std::string_view path);

// Reads files line by line. Their directory is opened once; each file is
// opened relative to it without blocking (a FIFO or a device in a file's
// place cannot stall the caller) and streamed through one buffer of
// kBuffer bytes, the same for every file.
class LineReader {
 public:
  // Small enough to come from the heap rather than a fresh mapping, whose
  // every page would fault on first use.
  static constexpr size_t kBuffer = 64 * 1024;

  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads from directory `dir` ("dir/", with its trailing slash) from now
  // on. A directory that cannot be opened makes every read fail.
  void SetDir(std::string dir);

  // Calls fn(line) for each line of file `name` (line ends taken off; a
  // last line without one is handed out too). A line longer than the
  // buffer is skipped. Failure: "open DIRNAME: cause" (kNotFound for a
  // missing file), "read DIRNAME: cause", or "read DIRNAME: too large"
  // after `limit` bytes; the lines seen until a failure were handed out.
  template <typename F>
  Status ForEachLine(const std::string& name, int64_t limit, F&& fn) {
    int fd = -1;
    if (Status st = open(name, &fd); !st) return st;
    Status st = readLines(fd, limit, fn);
    closeFd(fd);
    if (!st) return Status::Wrap("read " + dir_ + name, st);
    return st;
  }

 private:
  Status open(const std::string& name, int* fd) const;
  static void closeFd(int fd);
  // Reads at most `room` bytes to `at`: how many, 0 at the end.
  static Result<size_t> fill(int fd, char* at, size_t room);

  template <typename F>
  Status readLines(int fd, int64_t limit, F& fn) {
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
        if (have > 0 && !skipping) fn(std::string_view(buf, have));
        return Status();
      }
      have += *n;
      size_t start = 0;
      for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf + start, '\n', have - start));
        if (nl == nullptr) break;
        size_t end = static_cast<size_t>(nl - buf);
        if (!skipping) fn(std::string_view(buf + start, end - start));
        skipping = false;
        start = end + 1;
      }
      if (start == 0 && have == kBuffer) {  // no line end in a full buffer
        skipping = true;
        have = 0;
        continue;
      }
      std::copy(buf + start, buf + have, buf);
      have -= start;
    }
  }

  std::string dir_;
  int dir_fd_ = -1;
  std::unique_ptr<char[]> buf_;
};

// The packaged paths as sorted 64-bit keys: the top 32 bits of the path's
// hash above the owning package's index, 8 bytes a path. Keys are added in
// any order, then Finish sorts them once.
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

  // Calls fn(pkg) for each key whose hash part matches `path_hash`'s.
  template <typename F>
  void ForEachOwner(uint64_t path_hash, F&& fn) const {
    const uint64_t high = path_hash & kHigh;
    for (const uint64_t* k = std::lower_bound(data_, data_ + size_, high);
         k != data_ + size_ && (*k & kHigh) == high; ++k) {
      fn(static_cast<uint32_t>(*k));
    }
  }

 private:
  static constexpr uint64_t kHigh = 0xFFFFFFFF00000000ULL;
  void grow();

  uint64_t* data_ = nullptr;  // an anonymous mapping of cap_ keys
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace quorvik::collector::dpkg
