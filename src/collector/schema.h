// Record schemas: a record declares its JSON fields once, in one table, and
// that table drives the writer, the reader and the type checks of the
// readers that skip building the record (the baseline folds). Plain
// templates over constant tables; safe from any thread.
//
// A record type Rec has a schema when a function found by argument-dependent
// lookup, `constexpr auto SchemaOf(const Rec*)`, returns
// `schema::Record<Rec>("Name", schema::Field("key", &Rec::member), ...)`.
// The fields are written in table order. How a value is written and read
// follows from the member's type (its kind):
//   int64_t, std::string, bool   number, string, true/false
//   util::Time                   RFC 3339 text
//   std::vector<T>               array of T records; null when empty
//   std::map<std::string, V>     object of V values, keys in the map's order
//   std::map<int64_t, V>         object keyed by decimal text, ordered as text
// A map is always an object ({} when empty). A scalar field may be declared
// kOmitEmpty: its key is left out when the value is 0, "" or false.
//
// Reading follows the json_read rules: unknown keys are ignored, missing keys
// and null leave a scalar as it was, a list or map member is replaced whole
// (null clears it), a repeated key wins over the earlier one, a value of the
// wrong JSON type fails with "json: cannot unmarshal <kind> into
// <Record>.<key> of type <type>". Include this only where JSON is read or
// written: it brings in the simdjson header.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/json_read.h"
#include "util/status.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::collector::schema {

using Element = util::json::Element;

// Whether a field's key is written when its value is empty.
enum class Empty { kWritten, kOmitted };
inline constexpr Empty kOmitEmpty = Empty::kOmitted;

template <typename Rec, typename T>
struct FieldDef {
  std::string_view key;
  T Rec::*member;
  Empty empty;
};

template <typename Rec, typename T>
constexpr FieldDef<Rec, T> Field(std::string_view key, T Rec::*member,
                                 Empty empty = Empty::kWritten) {
  return {key, member, empty};
}

template <typename Rec, typename... Fs>
struct RecordDef {
  std::string_view name;  // the record's name in error texts
  std::tuple<Fs...> fields;
};

template <typename Rec, typename... Ts>
constexpr RecordDef<Rec, FieldDef<Rec, Ts>...> Record(std::string_view name,
                                                      FieldDef<Rec, Ts>... fields) {
  return {name, {fields...}};
}

// The schema of Rec, looked up by argument-dependent lookup.
template <typename Rec>
inline constexpr auto kSchema = SchemaOf(static_cast<const Rec*>(nullptr));

template <typename Rec>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(kSchema<Rec>.fields)>;

template <typename Rec>
void WriteRecord(util::JsonWriter& w, const Rec& rec);
template <typename Rec>
Status ReadRecord(Element v, std::string_view what, Rec* rec);
template <typename Rec>
bool AcceptsRecord(Element v);

namespace detail {

inline bool isType(Element v, simdjson::dom::element_type t) {
  auto got = v.type();
  return got == simdjson::dom::element_type::NULL_VALUE || got == t;
}

// Decimal text of a 64-bit integer, an optional sign in front.
inline bool parseIntKey(std::string_view key, int64_t* out) {
  std::string_view d = key;
  if (!d.empty() && d.front() == '+') {
    d.remove_prefix(1);
    if (!d.empty() && d.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), *out);
  return ec == std::errc() && end == d.data() + d.size();
}

template <size_t N>
struct Text {
  std::array<char, N> chars{};
  constexpr std::string_view view() const { return {chars.data(), N}; }
};

template <size_t N>
constexpr Text<N> join(std::string_view a, std::string_view b) {
  Text<N> t;
  size_t i = 0;
  for (char c : a) t.chars[i++] = c;
  t.chars[i++] = '.';
  for (char c : b) t.chars[i++] = c;
  return t;
}

}  // namespace detail

// What each kind of value does: Write, Read (into the value, as described
// above), Accepts (whether Read would succeed, without building anything)
// and, for scalars, IsEmpty and Peek (Read without copying: a string as a
// view into the document).
template <typename T>
struct Kind;

template <>
struct Kind<int64_t> {
  using View = int64_t;
  static void Write(util::JsonWriter& w, int64_t v) { w.Int(v); }
  static Status Read(Element v, std::string_view what, int64_t* out) {
    return util::json::ReadInt(v, what, out);
  }
  static bool Accepts(Element v) { return detail::isType(v, simdjson::dom::element_type::INT64); }
  static bool Peek(Element v, int64_t* out) {
    if (v.is_null()) return true;
    if (v.type() != simdjson::dom::element_type::INT64) return false;
    return v.get_int64().get(*out) == simdjson::SUCCESS;
  }
  static bool IsEmpty(int64_t v) { return v == 0; }
};

template <>
struct Kind<std::string> {
  using View = std::string_view;
  static void Write(util::JsonWriter& w, const std::string& v) { w.String(v); }
  static Status Read(Element v, std::string_view what, std::string* out) {
    return util::json::ReadString(v, what, out);
  }
  static bool Accepts(Element v) { return detail::isType(v, simdjson::dom::element_type::STRING); }
  static bool Peek(Element v, std::string_view* out) {
    if (v.is_null()) return true;
    return v.get_string().get(*out) == simdjson::SUCCESS;
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Kind<bool> {
  using View = bool;
  static void Write(util::JsonWriter& w, bool v) { w.Bool(v); }
  static Status Read(Element v, std::string_view what, bool* out) {
    return util::json::ReadBool(v, what, out);
  }
  static bool Accepts(Element v) { return detail::isType(v, simdjson::dom::element_type::BOOL); }
  static bool Peek(Element v, bool* out) {
    if (v.is_null()) return true;
    return v.get_bool().get(*out) == simdjson::SUCCESS;
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <>
struct Kind<util::Time> {
  static void Write(util::JsonWriter& w, const util::Time& v) { w.Time(v); }
  static Status Read(Element v, std::string_view what, util::Time* out) {
    return util::json::ReadTime(v, what, out);
  }
  static bool Accepts(Element v) {
    if (v.is_null()) return true;
    std::string_view s;
    return v.get_string().get(s) == simdjson::SUCCESS && util::ParseRFC3339(s).has_value();
  }
};

// A list of records. Collectors never make an empty list, and readers treat
// null and [] alike, so an empty list is written as null.
template <typename T>
struct Kind<std::vector<T>> {
  static void Write(util::JsonWriter& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const T& item : v) WriteRecord(w, item);
    w.EndArray();
  }
  static Status Read(Element v, std::string_view what, std::vector<T>* out) {
    out->clear();
    return util::json::ForEachItem(v, what, [&](Element e) {
      T rec;
      Status s = ReadRecord(e, kSchema<T>.name, &rec);
      if (!s.ok()) return s;
      out->push_back(std::move(rec));
      return Status();
    });
  }
  static bool Accepts(Element v) {
    if (v.is_null()) return true;
    simdjson::dom::array list;
    if (v.get_array().get(list) != simdjson::SUCCESS) return false;
    for (Element e : list) {
      if (!AcceptsRecord<T>(e)) return false;
    }
    return true;
  }
};

// A map with text keys; each value is read fresh, so a repeated key
// replaces the earlier value whole. Errors inside name the map itself.
template <typename V, typename Cmp>
struct Kind<std::map<std::string, V, Cmp>> {
  using Map = std::map<std::string, V, Cmp>;
  static void Write(util::JsonWriter& w, const Map& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      Kind<V>::Write(w, v);
    }
    w.EndObject();
  }
  static Status Read(Element v, std::string_view what, Map* out) {
    out->clear();
    return util::json::ForEachField(v, what, [&](std::string_view k, Element e) {
      V val{};
      Status s = Kind<V>::Read(e, what, &val);
      if (s.ok()) (*out)[std::string(k)] = std::move(val);
      return s;
    });
  }
  static bool Accepts(Element v) {
    if (v.is_null()) return true;
    simdjson::dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    for (auto f : obj) {
      if (!Kind<V>::Accepts(f.value)) return false;
    }
    return true;
  }
};

// A map with integer keys: JSON keys are text, so they are written as
// decimal text and ordered as text ("22", "443", "80"), not as numbers.
template <typename V>
struct Kind<std::map<int64_t, V>> {
  using Map = std::map<int64_t, V>;
  static void Write(util::JsonWriter& w, const Map& m) {
    std::vector<std::pair<std::string, const V*>> keyed;
    keyed.reserve(m.size());
    for (const auto& [k, v] : m) keyed.emplace_back(std::to_string(k), &v);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, v] : keyed) {
      w.Key(k);
      Kind<V>::Write(w, *v);
    }
    w.EndObject();
  }
  static Status Read(Element v, std::string_view what, Map* out) {
    out->clear();
    return util::json::ForEachField(v, what, [&](std::string_view k, Element e) {
      int64_t key = 0;
      if (!detail::parseIntKey(k, &key)) {
        return Status::Error(ErrorCode::kParse,
                             fmt::format("json: cannot unmarshal key {} into {} of type int64",
                                         util::Quote(k), what));
      }
      V val{};
      Status s = Kind<V>::Read(e, what, &val);
      if (s.ok()) (*out)[key] = std::move(val);
      return s;
    });
  }
  static bool Accepts(Element v) {
    if (v.is_null()) return true;
    simdjson::dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    for (auto f : obj) {
      int64_t key = 0;
      if (!detail::parseIntKey(f.key, &key) || !Kind<V>::Accepts(f.value)) return false;
    }
    return true;
  }
};

// Field I of Rec's schema as a type, so that code handed a field can test at
// compile time which member it is (Is) and so pick what to do with it.
template <typename Rec, size_t I>
struct FieldAt {
  static constexpr auto kDef = std::get<I>(kSchema<Rec>.fields);
  using Type = std::remove_reference_t<decltype(std::declval<Rec&>().*kDef.member)>;
  using ValueKind = Kind<Type>;
  static constexpr std::string_view kKey = kDef.key;

 private:
  static constexpr std::string_view kName = kSchema<Rec>.name;
  static constexpr auto kWhatText = detail::join<kName.size() + 1 + kKey.size()>(kName, kKey);

 public:
  // "<Record>.<key>", the name errors give the field.
  static constexpr std::string_view kWhat = kWhatText.view();

  // Whether `key` is this field's key. The length is a constant, so the
  // compiler turns the comparison into a few loads instead of a call.
  [[gnu::always_inline]] static bool Matches(std::string_view key) {
    constexpr size_t n = kKey.size();
    return key.size() == n && std::memcmp(key.data(), kKey.data(), n) == 0;
  }
  template <typename T>
  static constexpr bool Is(T Rec::*member) {
    if constexpr (std::is_same_v<T, Type>) {
      return member == kDef.member;
    } else {
      return false;
    }
  }

  [[gnu::always_inline]] static void Write(util::JsonWriter& w, const Rec& rec) {
    const Type& v = rec.*kDef.member;
    if constexpr (kDef.empty == Empty::kOmitted) {
      if (ValueKind::IsEmpty(v)) return;
    }
    w.Key(kKey);
    ValueKind::Write(w, v);
  }
  [[gnu::always_inline]] static Status Read(Element v, Rec* rec) {
    return ValueKind::Read(v, kWhat, &(rec->*kDef.member));
  }
  static bool Accepts(Element v) { return ValueKind::Accepts(v); }
  template <typename View>
  static bool Peek(Element v, View* out) {
    return ValueKind::Peek(v, out);
  }
};

namespace detail {

template <typename Rec, typename F, size_t... I>
bool dispatch(std::string_view key, F& fn, std::index_sequence<I...>) {
  // One comparison per field, first by length: keys are constants.
  return ((FieldAt<Rec, I>::Matches(key) ? (fn(FieldAt<Rec, I>{}), true) : false) || ...);
}

template <typename Rec, typename F, size_t... I>
void forEachField(F& fn, std::index_sequence<I...>) {
  (fn(FieldAt<Rec, I>{}), ...);
}

// A key given twice would be written twice and read into the first field
// only.
template <typename Rec, size_t... I>
constexpr bool keysDistinct(std::index_sequence<I...>) {
  std::string_view keys[] = {FieldAt<Rec, I>::kKey...};
  for (size_t a = 0; a < sizeof...(I); ++a) {
    for (size_t b = a + 1; b < sizeof...(I); ++b) {
      if (keys[a] == keys[b]) return false;
    }
  }
  return true;
}

}  // namespace detail

// Calls fn(FieldAt<Rec, I>{}) for the field whose key is `key`; returns
// false, calling nothing, when no field has that key.
template <typename Rec, typename F>
bool DispatchKey(std::string_view key, F&& fn) {
  static_assert(detail::keysDistinct<Rec>(std::make_index_sequence<kFieldCount<Rec>>()),
                "two fields of one record share a JSON key");
  return detail::dispatch<Rec>(key, fn, std::make_index_sequence<kFieldCount<Rec>>());
}

// Calls fn(FieldAt<Rec, I>{}) for every field, in table order.
template <typename Rec, typename F>
void ForEachSchemaField(F&& fn) {
  static_assert(detail::keysDistinct<Rec>(std::make_index_sequence<kFieldCount<Rec>>()),
                "two fields of one record share a JSON key");
  detail::forEachField<Rec>(fn, std::make_index_sequence<kFieldCount<Rec>>());
}

// Writes `rec` as an object, fields in table order.
template <typename Rec>
void WriteRecord(util::JsonWriter& w, const Rec& rec) {
  w.BeginObject();
  ForEachSchemaField<Rec>([&](auto field) { decltype(field)::Write(w, rec); });
  w.EndObject();
}

namespace detail {

// Reads the member `key` into its field; an unknown key reads nothing. A
// chain of returns rather than a dispatch through a callback, so that the
// Status is built once, in place.
template <typename Rec, size_t I = 0>
[[gnu::always_inline]] inline Status readField(std::string_view key, Element v, Rec* rec) {
  if constexpr (I == kFieldCount<Rec>) {
    return Status();
  } else {
    if (FieldAt<Rec, I>::Matches(key)) return FieldAt<Rec, I>::Read(v, rec);
    return readField<Rec, I + 1>(key, v, rec);
  }
}

}  // namespace detail

// Reads the object `v` into `rec`; `what` names the object in errors (the
// record's name, or the member holding it). Null leaves `rec` as it is.
template <typename Rec>
Status ReadRecord(Element v, std::string_view what, Rec* rec) {
  static_assert(detail::keysDistinct<Rec>(std::make_index_sequence<kFieldCount<Rec>>()),
                "two fields of one record share a JSON key");
  return util::json::ForEachField(
      v, what, [rec](std::string_view k, Element e) { return detail::readField(k, e, rec); });
}

// Parses `text` with `parser` into a fresh record. A top-level null decodes
// as an empty record.
template <typename Rec>
Result<Rec> ParseRecord(simdjson::dom::parser& parser, std::string_view text) {
  auto root = util::json::Parse(parser, text);
  if (!root) return root.error();
  Rec rec;
  Status s = ReadRecord(*root, kSchema<Rec>.name, &rec);
  if (!s.ok()) return s;
  return rec;
}

// Compact JSON text of a record.
template <typename Rec>
std::string ToJsonText(const Rec& rec) {
  util::JsonWriter w;
  WriteRecord(w, rec);
  return w.Take();
}

// The members of the object `v` for a reader that builds no record: calls
// take(FieldAt<Rec, I>{}, value) for each member whose key is a field,
// which returns whether the value is acceptable (usually
// decltype(field)::Accepts(value), or Peek for the values it keeps).
// Unknown keys are skipped; null has no members. Returns true when `v` is
// null or an object and every take returned true.
template <typename Rec, typename Take>
bool ScanRecord(Element v, Take&& take) {
  if (v.is_null()) return true;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto member : obj) {
    bool ok = true;
    DispatchKey<Rec>(member.key, [&](auto field) { ok = take(field, member.value); });
    if (!ok) return false;
  }
  return true;
}

// Whether ReadRecord would read `v` without error.
template <typename Rec>
bool AcceptsRecord(Element v) {
  return ScanRecord<Rec>(v, [](auto field, Element e) { return decltype(field)::Accepts(e); });
}

// Calls item(element) for each element of a list member, as the list kind
// reads it: null has none, anything but an array fails. Returns false as
// soon as item does.
template <typename F>
bool ScanList(Element v, F&& item) {
  if (v.is_null()) return true;
  simdjson::dom::array list;
  if (v.get_array().get(list) != simdjson::SUCCESS) return false;
  for (Element e : list) {
    if (!item(e)) return false;
  }
  return true;
}

}  // namespace quorvik::collector::schema
