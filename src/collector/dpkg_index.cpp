#include "collector/dpkg_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/file.h"

namespace quorvik::collector::dpkg {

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

uint64_t PathHash(std::string_view path) {
  // Two lanes of eight bytes each, so that the multiplications of one
  // lane overlap those of the other.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4FULL;
  uint64_t a = path.size() * kMul;
  uint64_t b = ~a;
  const char* p = path.data();
  size_t left = path.size();
  for (; left >= 16; p += 16, left -= 16) {
    uint64_t w1, w2;
    std::memcpy(&w1, p, 8);
    std::memcpy(&w2, p + 8, 8);
    a = (a ^ w1) * kMul;
    b = (b ^ w2) * kMul2;
    a ^= a >> 32;
    b ^= b >> 29;
  }
  if (left > 0) {
    uint64_t w1 = 0, w2 = 0;
    std::memcpy(&w1, p, left < 8 ? left : 8);
    if (left > 8) std::memcpy(&w2, p + 8, left - 8);
    a = (a ^ w1) * kMul;
    b = (b ^ w2) * kMul2;
  }
  uint64_t h = a ^ (b * kMul) ^ (b >> 31);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

LineReader::LineReader() : buf_(new char[kBuffer]) {}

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
  if (data_ != nullptr) ::munmap(data_, cap_ * sizeof(uint64_t));
  data_ = nullptr;
  size_ = cap_ = 0;
}

void KeyIndex::grow() {
  const size_t old_bytes = cap_ * sizeof(uint64_t);
  const size_t bytes = cap_ == 0 ? kHugePage : old_bytes * 2;
  void* p = data_ == nullptr ? mapKeys(bytes) : ::mremap(data_, old_bytes, bytes, MREMAP_MAYMOVE);
  // Out of address space or memory: nothing sensible is left to do, as
  // with any failed allocation.
  if (p == nullptr || p == MAP_FAILED) std::abort();
  if (data_ != nullptr) (void)::madvise(p, bytes, MADV_HUGEPAGE);
  data_ = static_cast<uint64_t*>(p);
  cap_ = bytes / sizeof(uint64_t);
}

void KeyIndex::Finish() {
  if (size_ < 2) return;
  // A stable counting sort on the hash part, a byte at a time: four passes
  // over the keys instead of a comparison sort's seventeen or so.
  uint64_t* spare = static_cast<uint64_t*>(mapKeys(size_ * sizeof(uint64_t)));
  if (spare == nullptr) {
    std::sort(data_, data_ + size_);
    return;
  }
  uint64_t* src = data_;
  uint64_t* dst = spare;
  for (int shift = 32; shift < 64; shift += 8) {
    size_t count[257] = {};
    for (size_t i = 0; i < size_; ++i) ++count[((src[i] >> shift) & 0xFF) + 1];
    for (int b = 1; b < 257; ++b) count[b] += count[b - 1];
    for (size_t i = 0; i < size_; ++i) dst[count[(src[i] >> shift) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  // Four passes: the sorted keys are back in data_.
  ::munmap(spare, mappedSize(size_ * sizeof(uint64_t)));
}

}  // namespace quorvik::collector::dpkg
