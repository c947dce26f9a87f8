#include "packages/dpkg_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/file.h"

namespace quorvik::packages::dpkg {

namespace {

constexpr size_t kHugePage = 2 << 20;

// `bytes` rounded up to whole huge pages: only whole, aligned huge pages
// can back a mapping (the kernel aligns mappings of that size).
size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// An anonymous mapping of mappedSize(`bytes`) that the kernel may back with
// huge pages: one fault per 2 MB instead of one per 4 KB.
void* mapKeys(size_t bytes) {
  bytes = mappedSize(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, small pages
  return p;
}

}  // namespace

std::string_view ListedPath(std::string_view line) {
  if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) return {};
  std::string_view path = line.substr(34);
  if (!path.empty() && path.back() == '\r') path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
  return path;
}

uint64_t PathHash(std::string_view path) {
  using namespace hash_detail;
  uint64_t a = kSeedA;
  uint64_t b = kSeedB;
  const char* p = path.data();
  size_t left = path.size();
  for (; left >= 16; p += 16, left -= 16) {
    a = (a ^ Load(p)) * kMulA;
    b = (b ^ Load(p + 8)) * kMulB;
  }
  // The last step, its missing bytes zero; it may be empty.
  auto partial = [](const char* q, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(q[i])} << (8 * i);
    return w;
  };
  a = (a ^ partial(p, left < 8 ? left : 8)) * kMulA;
  b = (b ^ partial(p + 8, left > 8 ? left - 8 : 0)) * kMulB;
  return Mix(a, b, path.size());
}

LineReader::LineReader() : buf_(new char[kBuffer + kBlockSlack]) {}

LineReader::~LineReader() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void LineReader::SetDir(std::string dir) {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_ = std::move(dir);
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Status LineReader::open(const std::string& name, int* fd) const {
  if (dir_fd_ < 0) return util::PathError("open", dir_, ENOENT);
  *fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (*fd < 0) return util::PathError("open", dir_ + name, errno);
  return Status();
}

void LineReader::closeFd(int fd) { ::close(fd); }

Result<size_t> LineReader::fill(int fd, char* at, size_t room) {
  for (;;) {
    ssize_t n = ::read(fd, at, room);
    if (n >= 0) return static_cast<size_t>(n);
    // A FIFO opened without blocking has nothing to give: treat it as empty.
    if (errno == EAGAIN) return size_t{0};
    if (errno != EINTR) return Status::FromErrno(errno);
  }
}

KeyIndex::~KeyIndex() { Clear(); }

void KeyIndex::Clear() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  keys_ = nullptr;
  bounds_ = nullptr;
  mapped_ = size_ = cap_ = 0;
  bits_ = 0;
}

void KeyIndex::grow() {
  const size_t bytes = mapped_ == 0 ? kHugePage : mapped_ * 2;
  void* p = data_ == nullptr ? mapKeys(bytes) : ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
  // Out of address space or memory: nothing sensible is left to do, as
  // with any failed allocation.
  if (p == nullptr || p == MAP_FAILED) std::abort();
  if (data_ != nullptr) (void)::madvise(p, bytes, MADV_HUGEPAGE);
  data_ = static_cast<uint64_t*>(p);
  mapped_ = bytes;
  cap_ = bytes / sizeof(uint64_t);
}

void KeyIndex::Finish() {
  if (size_ == 0 || bounds_ != nullptr) return;
  // About four to eight keys a bucket.
  bits_ = std::clamp(static_cast<int>(std::bit_width(size_)) - 3, 8, 24);
  const size_t buckets = size_t{1} << bits_;
  const int shift = 64 - bits_;
  // One counting pass and one stable move into a fresh mapping that holds
  // the keys and, after them, the bucket bounds: a full sort would move
  // every key several times for nothing a lookup needs.
  const size_t keys_bytes = size_ * sizeof(uint64_t);
  const size_t bytes = keys_bytes + (buckets + 1) * sizeof(uint32_t);
  void* p = mapKeys(bytes);
  if (p == nullptr) std::abort();  // as in grow()
  auto* keys = static_cast<uint64_t*>(p);
  auto* bounds = reinterpret_cast<uint32_t*>(keys + size_);
  // bounds[b + 1] counts bucket b, then becomes where its next key goes,
  // and ends as where it stops; bounds[0] stays 0. The mapping is zero.
  for (size_t i = 0; i < size_; ++i) ++bounds[(data_[i] >> shift) + 1];
  uint32_t sum = 0;
  for (size_t b = 1; b <= buckets; ++b) {
    const uint32_t n = bounds[b];
    bounds[b] = sum;
    sum += n;
  }
  for (size_t i = 0; i < size_; ++i) keys[bounds[(data_[i] >> shift) + 1]++] = data_[i];
  ::munmap(data_, mapped_);
  data_ = keys;
  mapped_ = mappedSize(bytes);
  cap_ = size_;  // no Add after Finish
  keys_ = keys;
  bounds_ = bounds;
}

}  // namespace quorvik::packages::dpkg
