// Checks of one record schema, shared by the tests of every folder that
// declares schemas: each field, written alone, reads back into itself; an
// empty record leaves out exactly the fields declared kOmitEmpty; a value
// of the wrong JSON type in any field fails the reader (naming the field)
// and the type checks of the readers that build no record alike.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collector/schema.h"

namespace quorvik::collector::schema_check {

namespace schema = collector::schema;

// A value that is not empty, for every kind.
inline void fill(int64_t* v) { *v = -42; }
inline void fill(std::string* v) { *v = "a\"<\xc3\xa9"; }
inline void fill(bool* v) { *v = true; }
inline void fill(util::Time* v) { *v = util::InZone(1717243509, 123456789, 7200, ""); }
template <typename Rec>
void fillAll(Rec* rec);
template <typename T>
void fill(std::vector<T>* v) {
  v->emplace_back();
  fillAll(&v->back());
}
template <typename V, typename C>
void fill(std::map<std::string, V, C>* m) {
  fill(&(*m)["key"]);
}
template <typename V>
void fill(std::map<int64_t, V>* m) {
  fill(&(*m)[443]);
}
template <typename Rec>
void fillAll(Rec* rec) {
  schema::ForEachSchemaField<Rec>([&](auto f) { fill(&(rec->*decltype(f)::kDef.member)); });
}

template <typename Rec>
Result<Rec> read(std::string_view text) {
  simdjson::dom::parser parser;
  return schema::ParseRecord<Rec>(parser, text);
}

template <typename T>
constexpr bool isMap = false;
template <typename K, typename V, typename C>
constexpr bool isMap<std::map<K, V, C>> = true;

template <typename Rec>
void ExpectSchemaHolds() {
  const std::string_view name = schema::kSchema<Rec>.name;
  SCOPED_TRACE(std::string(name));
  const std::string empty = schema::ToJsonText(Rec{});
  schema::ForEachSchemaField<Rec>([&](auto field) {
    using F = decltype(field);
    SCOPED_TRACE(std::string(F::kKey));
    const std::string key = "\"" + std::string(F::kKey) + "\":";

    // Written alone, the field reads back into itself and nowhere else.
    Rec one;
    fill(&(one.*F::kDef.member));
    const std::string text = schema::ToJsonText(one);
    EXPECT_NE(text, empty);
    EXPECT_NE(text.find(key), std::string::npos) << text;
    auto back = read<Rec>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    Rec only;
    only.*F::kDef.member = (*back).*F::kDef.member;
    EXPECT_EQ(schema::ToJsonText(only), text);

    // Empty, the key is written unless the field says otherwise.
    const bool omitted = F::kDef.empty == schema::Empty::kOmitted;
    EXPECT_EQ(empty.find(key) == std::string::npos, omitted) << empty;

    // A value of the wrong JSON type fails the reader, with the field's
    // name, and the type check.
    const char* wrong = isMap<typename F::Type> ? "[]" : "{}";
    const std::string bad = "{" + key + wrong + "}";
    auto err = read<Rec>(bad);
    ASSERT_FALSE(err.has_value()) << bad;
    EXPECT_EQ(err.error().message().rfind("json: cannot unmarshal ", 0), 0u)
        << err.error().message();
    EXPECT_NE(err.error().message().find(" into " + std::string(name) + "." + std::string(F::kKey) +
                                         " of type "),
              std::string::npos)
        << err.error().message();
    simdjson::dom::parser parser;
    EXPECT_FALSE(schema::AcceptsRecord<Rec>(parser.parse(bad).value())) << bad;
    EXPECT_TRUE(schema::AcceptsRecord<Rec>(parser.parse(text).value())) << text;
  });
}

}  // namespace quorvik::collector::schema_check
