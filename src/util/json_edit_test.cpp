/*
 * Checks JSON edits by comparing the whole output text, so a stray change to spacing, member order
 * or number forms fails a case. The first two tests go through a local helper that makes a single
 * edit; they cover where a member lands and which input is refused. The last test passes many
 * edits in one call, to check that edits with the same path, or with a shared start of a path,
 * combine correctly.
 */
#include "util/json_edit.h"

#include <gtest/gtest.h>

namespace quorvik::util {
namespace {

// Wraps one edit in a one-element list, so the tables below can hold its parts as plain columns.
Result<std::string> SetJsonMember(std::string_view json, std::vector<std::string> path,
                                  std::string key, std::string value) {
  return SetJsonMembers(json, {{std::move(path), std::move(key), std::move(value)}});
}

// A new member goes in front of the first key that sorts after it. "3000" lands before "80"
// because '3' is less than '8', while "8080" goes last because "80" is its prefix and so sorts
// lower. In the oddly spaced case the new member follows the last value directly, which leaves the
// old space before the closing brace where it was.
TEST(SetJsonMemberTest, EditsOneEntryAndKeepsEveryOtherByte) {
  struct {
    const char* json;
    std::vector<std::string> path;
    const char* key;
    // Raw JSON text, not a plain string: a string value has to bring its own quotes, as in
    // R"("new")".
    const char* value;
    const char* want;
  } cases[] = {
      // Sorted position: in front, between, last, into an empty object.
      {R"({"a":{"m":true}})", {"a"}, "b", "true", R"({"a":{"b":true,"m":true}})"},
      {R"({"a":{"c":true,"m":true}})", {"a"}, "d", "true", R"({"a":{"c":true,"d":true,"m":true}})"},
      {R"({"a":{"c":true}})", {"a"}, "z", "true", R"({"a":{"c":true,"z":true}})"},
      {R"({"a":{}})", {"a"}, "k", "true", R"({"a":{"k":true}})"},
      // Port keys sort as text: "8080" after "80", "3000" before "80".
      {R"({"p":{"22":true,"443":true,"80":true}})",
       {"p"},
       "8080",
       "true",
       R"({"p":{"22":true,"443":true,"80":true,"8080":true}})"},
      {R"({"p":{"22":true,"80":true}})",
       {"p"},
       "3000",
       "true",
       R"({"p":{"22":true,"3000":true,"80":true}})"},
      // Present: the value is replaced, a false entry becomes true.
      {R"({"f":{"/etc/a":"old","/etc/b":"x"}})",
       {"f"},
       "/etc/a",
       R"("new")",
       R"({"f":{"/etc/a":"new","/etc/b":"x"}})"},
      {R"({"s":{"k":false}})", {"s"}, "k", "true", R"({"s":{"k":true}})"},
      // A repeated key: the last occurrence is the one readers keep.
      {R"({"s":{"k":1,"k":2}})", {"s"}, "k", "3", R"({"s":{"k":1,"k":3}})"},
      // Missing objects on the path are created, a null one replaced.
      {R"({"b":{}})", {"a", "alice"}, "fp", "true", R"({"a":{"alice":{"fp":true}},"b":{}})"},
      {R"({"a":{"bob":{"x":true}}})",
       {"a", "alice"},
       "fp",
       "true",
       R"({"a":{"alice":{"fp":true},"bob":{"x":true}}})"},
      {R"({"a":null})", {"a"}, "k", "true", R"({"a":{"k":true}})"},
      {R"({})", {"a"}, "k", "true", R"({"a":{"k":true}})"},
      // Unknown members, odd spacing and number forms survive untouched.
      {R"( { "z" : [1.50, 1e3] , "a" : { "x" : true } } )",
       {"a"},
       "y",
       "true",
       R"( { "z" : [1.50, 1e3] , "a" : { "x" : true,"y":true } } )"},
      // Keys compare by their text, whatever escapes wrote them; a new key
      // is written with the house escapes.
      {R"({"a":{"\u003cb":true}})", {"a"}, "<b", "false", R"({"a":{"\u003cb":false}})"},
      {R"({"a":{"\ud83d\ude00":true}})",
       {"a"},
       "\xF0\x9F\x98\x80",
       "1",
       R"({"a":{"\ud83d\ude00":1}})"},
      {R"({"a":{}})", {"a"}, "/tmp/<x>&\n", "true", R"({"a":{"/tmp/\u003cx\u003e\u0026\n":true}})"},
      // Strings holding braces and quotes do not confuse the scanner.
      {R"({"a":{"k\"}{":"}{\\"},"b":{}})",
       {"b"},
       "k",
       "true",
       R"({"a":{"k\"}{":"}{\\"},"b":{"k":true}})"},
  };
  for (const auto& c : cases) {
    auto got = SetJsonMember(c.json, c.path, c.key, c.value);
    // Stops the test here on an error, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// The message names the member where the walk stopped. For the path a, b on {"a":"x"} that is "a",
// and b is never looked up; on {"a":{"b":3}} the walk passes through a and stops at "b".
TEST(SetJsonMemberTest, RefusesWhatIsNotAnObjectAndChangesNothing) {
  struct {
    const char* json;
    std::vector<std::string> path;
    const char* value;
    const char* want;
  } cases[] = {
      {"[1]", {}, "true", "json: the root is an array, not an object"},
      {R"({"a":[]})", {"a"}, "true", R"(json: member "a" is an array, not an object)"},
      {R"({"a":"x"})", {"a", "b"}, "true", R"(json: member "a" is a string, not an object)"},
      {R"({"a":{"b":3}})", {"a", "b"}, "true", R"(json: member "b" is a number, not an object)"},
  };
  for (const auto& c : cases) {
    auto got = SetJsonMember(c.json, c.path, "k", c.value);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.want);
    // All refusals share one code, so only the message tells them apart.
    EXPECT_EQ(got.error().code(), ErrorCode::kParse);
  }
  // Empty text, an unclosed object, a member without a value and two values in a row: the input
  // must be exactly one JSON value.
  for (const char* bad : {"", "{", R"({"a":})", "{} {}"}) {
    auto got = SetJsonMember(bad, {}, "k", "true");
    ASSERT_FALSE(got.has_value()) << bad;
    // Only the prefix is checked, because the rest is simdjson's own wording. rfind with position
    // 0 can match at the start only.
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
  }
  // The new value is parsed before it is spliced in, so a cut-off literal or two values cannot end
  // up in the text.
  EXPECT_FALSE(SetJsonMember("{}", {}, "k", "tru").has_value());
  EXPECT_FALSE(SetJsonMember("{}", {}, "k", "1 2").has_value());
}

// Edits are grouped by path and sorted by key before they are applied. In "a", b goes in front of
// c, d and e share the spot in front of m, and n and z follow m. The two edits of c collapse into
// the later one, so c stays true.
TEST(SetJsonMembersTest, ManyEditsInOnePassPerPath) {
  auto got = SetJsonMembers(R"({"a":{"c":true,"m":true},"u":{"bob":{"k1":true}}})",
                            {{{"a"}, "n", "true"},
                             {{"a"}, "b", "true"},
                             {{"a"}, "d", "true"},
                             {{"a"}, "e", "true"},
                             {{"a"}, "z", "true"},
                             {{"a"}, "c", "false"},
                             {{"a"}, "c", "true"},  // the last edit of a key wins
                             {{"u", "bob"}, "k0", "true"},
                             {{"u", "amy"}, "k2", "true"},
                             {{"u", "amy"}, "k1", "true"},
                             {{"x"}, "2", "true"},
                             {{"x"}, "1", "true"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // "amy" and "x" do not exist beforehand, so each is built whole from its group: k2 and k1 were
  // given in that order but come out sorted, and "amy" lands before "bob".
  EXPECT_EQ(
      *got,
      R"({"a":{"b":true,"c":true,"d":true,"e":true,"m":true,"n":true,"z":true},)"
      R"("u":{"amy":{"k1":true,"k2":true},"bob":{"k0":true,"k1":true}},"x":{"1":true,"2":true}})");
  // With no edits the text comes back as it was.
  EXPECT_EQ(*SetJsonMembers(R"({"a":{}})", {}), R"({"a":{}})");
}

}  // namespace
}  // namespace quorvik::util
