#include "util/json_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "util/json.h"
#include "util/json_read.h"

namespace quorvik::util {

namespace {

// The scanner below walks text that simdjson has already accepted as one
// valid JSON value, so it only finds boundaries and never re-validates.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] == '"': the index just past the closing quote.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

void appendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text of the string literal s[begin, end) with its escapes resolved,
// so keys compare by what they say, not by how they were escaped.
std::string decodeString(std::string_view s, size_t begin, size_t end) {
  std::string_view body = s.substr(begin + 1, end - begin - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto quad = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = at; k < at + 4; ++k) v = v * 16 + hexValue(body[k]);
          return v;
        };
        uint32_t cp = quad(i + 1);
        i += 4;
        // A high surrogate followed by a low one is one code point.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          uint32_t low = quad(i + 3);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        appendUtf8(&out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
  return out;
}

struct Member {
  std::string key;
  size_t key_begin = 0;
  size_t value_begin = 0;
  size_t value_end = 0;
};

// The members of the object that starts at s[open] == '{', in text order.
std::vector<Member> membersOf(std::string_view s, size_t open) {
  std::vector<Member> out;
  size_t i = skipSpace(s, open + 1);
  while (i < s.size() && s[i] == '"') {
    Member m;
    m.key_begin = i;
    size_t key_end = skipString(s, i);
    m.key = decodeString(s, i, key_end);
    i = skipSpace(s, key_end);  // at ':'
    m.value_begin = skipSpace(s, i + 1);
    m.value_end = skipValue(s, m.value_begin);
    i = skipSpace(s, m.value_end);
    out.push_back(std::move(m));
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

// The last member named `key` (readers keep the last of repeated keys).
const Member* findLast(const std::vector<Member>& members, std::string_view key) {
  const Member* found = nullptr;
  for (const Member& m : members) {
    if (m.key == key) found = &m;
  }
  return found;
}

std::string memberText(std::string_view key, std::string_view value) {
  std::string out;
  AppendJsonString(&out, key);
  out.push_back(':');
  out.append(value);
  return out;
}

// Key to value, in byte-wise key order; a later edit of a key wins.
using Entries = std::map<std::string, std::string>;

std::string objectText(const Entries& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out.push_back(',');
    out += memberText(key, value);
  }
  return out + "}";
}

// Sets `entries` in the object at s[open]: replaces the values of present
// keys and inserts the others in sorted position. The splices are applied
// from the end of the text backwards, so earlier positions stay valid.
void setMembers(std::string* s, size_t open, const Entries& entries) {
  std::vector<Member> members = membersOf(*s, open);
  struct Splice {
    size_t begin, end;
    std::string text;
  };
  std::vector<Splice> splices;
  std::map<size_t, std::string> inserts;  // position -> members to insert there
  for (const auto& [key, value] : entries) {
    if (const Member* m = findLast(members, key); m != nullptr) {
      splices.push_back({m->value_begin, m->value_end, value});
      continue;
    }
    const std::string& name = key;  // clang 14 cannot capture a structured binding
    auto after =
        std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key > name; });
    if (after != members.end()) {
      inserts[after->key_begin] += memberText(key, value) + ",";
    } else if (members.empty()) {
      std::string& at = inserts[open + 1];
      if (!at.empty()) at.push_back(',');
      at += memberText(key, value);
    } else {
      inserts[members.back().value_end] += "," + memberText(key, value);
    }
  }
  for (auto& [pos, text] : inserts) splices.push_back({pos, pos, std::move(text)});
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  for (const Splice& sp : splices) s->replace(sp.begin, sp.end - sp.begin, sp.text);
}

Status notAnObject(std::string_view what, std::string_view s, size_t at) {
  std::string_view kind = "a number";
  switch (s[at]) {
    case '[':
      kind = "an array";
      break;
    case '"':
      kind = "a string";
      break;
    case 't':
    case 'f':
      kind = "a bool";
      break;
    default:
      break;
  }
  return Status::Error(ErrorCode::kParse, fmt::format("json: {} is {}, not an object", what, kind));
}

}  // namespace

Result<std::string> SetJsonMembers(std::string_view json,
                                   const std::vector<JsonMemberEdit>& edits) {
  simdjson::dom::parser parser;
  std::map<std::vector<std::string>, Entries> by_path;
  for (const JsonMemberEdit& e : edits) {
    if (auto checked = json::Parse(parser, e.value); !checked) return checked.error();
    by_path[e.path][e.key] = e.value;
  }
  if (auto checked = json::Parse(parser, json); !checked) return checked.error();

  std::string out(json);
  size_t root = skipSpace(out, 0);
  if (out[root] != '{') return notAnObject("the root", out, root);
  for (const auto& [path, entries] : by_path) {
    size_t obj = root;
    bool created = false;
    for (size_t depth = 0; depth < path.size() && !created; ++depth) {
      std::vector<Member> members = membersOf(out, obj);
      const Member* m = findLast(members, path[depth]);
      if (m == nullptr) {
        // Build the rest of the path inside out and insert it whole.
        std::string nested = objectText(entries);
        for (size_t k = path.size(); k-- > depth + 1;)
          nested = "{" + memberText(path[k], nested) + "}";
        setMembers(&out, obj, Entries{{path[depth], nested}});
        created = true;
        break;
      }
      if (out.compare(m->value_begin, 4, "null") == 0) {
        out.replace(m->value_begin, m->value_end - m->value_begin, "{}");
      } else if (out[m->value_begin] != '{') {
        return notAnObject(fmt::format("member \"{}\"", path[depth]), out, m->value_begin);
      }
      obj = m->value_begin;
    }
    if (!created) setMembers(&out, obj, entries);
  }
  return out;
}

}  // namespace quorvik::util
