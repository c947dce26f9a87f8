// What a collector returns from a scan: its own snapshot record, of whatever
// type it declares, with the JSON text it is stored as. Any record type with
// a `ToJson(const R&)` overload in this namespace fits, so a new collector
// brings its record in its own files without a change here. A value type:
// copyable and movable; one record is used by one thread.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvik::collector {

namespace internal {
// The record's own JSON writer, found beside its type.
template <typename R>
std::string RecordJson(const R& record) {
  return ToJson(record);
}
}  // namespace internal

class SnapshotRecord {
 public:
  // An empty record, written as "null"; only a placeholder to assign to.
  SnapshotRecord() = default;
  // Holds `record`.
  template <typename R,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<R>, SnapshotRecord>>>
  SnapshotRecord(R record)  // NOLINT(google-explicit-constructor): a record is a snapshot
      : held_(std::make_unique<Held<R>>(std::move(record))) {}

  SnapshotRecord(const SnapshotRecord& other)
      : held_(other.held_ ? other.held_->Clone() : nullptr) {}
  SnapshotRecord& operator=(const SnapshotRecord& other) {
    if (this != &other) held_ = other.held_ ? other.held_->Clone() : nullptr;
    return *this;
  }
  SnapshotRecord(SnapshotRecord&&) noexcept = default;
  SnapshotRecord& operator=(SnapshotRecord&&) noexcept = default;

  // The record when it is an R, else nullptr.
  template <typename R>
  R* GetIf() {
    auto* h = dynamic_cast<Held<R>*>(held_.get());
    return h != nullptr ? &h->record : nullptr;
  }
  template <typename R>
  const R* GetIf() const {
    auto* h = dynamic_cast<const Held<R>*>(held_.get());
    return h != nullptr ? &h->record : nullptr;
  }
  // The record, which must be an R: asking for another type is a
  // programming error and ends the program.
  template <typename R>
  const R& Get() const {
    const R* r = GetIf<R>();
    if (r == nullptr) std::abort();
    return *r;
  }

  // Compact JSON text of the record ("null" for an empty one).
  std::string Json() const { return held_ ? held_->Json() : "null"; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> Clone() const = 0;
    virtual std::string Json() const = 0;
  };
  template <typename R>
  struct Held final : Base {
    explicit Held(R r) : record(std::move(r)) {}
    std::unique_ptr<Base> Clone() const override { return std::make_unique<Held>(record); }
    std::string Json() const override { return internal::RecordJson(record); }
    R record;
  };

  std::unique_ptr<Base> held_;
};

// Compact JSON text of a held record. A template taking only a
// SnapshotRecord itself: a record type without its own writer must fail to
// build, not convert to a SnapshotRecord and call back into itself.
template <typename T, typename = std::enable_if_t<std::is_same_v<T, SnapshotRecord>>>
std::string ToJson(const T& record) {
  return record.Json();
}

}  // namespace quorvik::collector
