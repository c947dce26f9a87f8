// The one file that talks to yaml-cpp. Everything it throws is caught here.
#include "config/yaml.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace quorvik::config {

namespace {

// Aliases make yaml-cpp share nodes, which the copy below expands; the
// budget stops a document of nested aliases from growing without bound.
constexpr int kMaxNodes = 100000;
// Convert calls itself once per nesting level, so this also bounds its use of the stack.
constexpr int kMaxDepth = 500;

constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kFloatTag = "tag:yaml.org,2002:float";

// Copies a yaml-cpp tree into YamlNode values. The node count runs across the whole recursion, so
// each document needs a new Converter.
class Converter {
 public:
  Status Convert(const YAML::Node& in, YamlNode* out, int depth) {
    // Both limits are inclusive: node 100000 and depth 500 pass, the next ones fail. Map keys
    // count too, so {a: 1} uses three nodes.
    if (++count_ > kMaxNodes || depth > kMaxDepth) {
      return Status::Error(ErrorCode::kParse, "yaml: document too large or too deeply nested");
    }
    // yaml-cpp counts lines from 0, YamlNode from 1.
    out->line = in.Mark().line + 1;
    switch (in.Type()) {
      case YAML::NodeType::Scalar: {
        out->kind = YamlNode::Kind::kScalar;
        out->text = in.Scalar();
        const std::string& tag = in.Tag();
        // yaml-cpp gives the tag "?" to an untagged plain scalar; a quoted one gets another tag,
        // which keeps "5" in quotes apart from a bare 5.
        out->plain = tag == "?";
        out->tagged_number =
            tag == kIntTag || tag == kFloatTag || tag == "!!int" || tag == "!!float";
        return Status();
      }
      case YAML::NodeType::Sequence:
        out->kind = YamlNode::Kind::kSeq;
        for (const auto& item : in) {
          // The child is added first and filled in place. The recursion grows only the child's own
          // containers, so the pointer to it stays valid.
          out->items.emplace_back();
          Status s = Convert(item, &out->items.back(), depth + 1);
          if (!s.ok()) return s;
        }
        return Status();
      case YAML::NodeType::Map:
        out->kind = YamlNode::Kind::kMap;
        for (const auto& kv : in) {
          out->pairs.emplace_back();
          Status s = Convert(kv.first, &out->pairs.back().first, depth + 1);
          if (s.ok()) s = Convert(kv.second, &out->pairs.back().second, depth + 1);
          if (!s.ok()) return s;
        }
        return Status();
      // An empty document ends up here and yields a kNull root, not an error.
      default:
        out->kind = YamlNode::Kind::kNull;
        return Status();
    }
  }

 private:
  int count_ = 0;
};

std::string markText(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) +
         ": ";
}

// Loads `doc` and reports whether it yields a plain scalar equal to `want`
// at the place `pick` selects.
template <typename Pick>
bool readsBack(const std::string& doc, std::string_view want, Pick pick) {
  try {
    YAML::Node root = YAML::Load(doc);
    YAML::Node n = pick(root);
    // The tag check matters as much as the text: a value that came back equal but not plain must
    // not pass.
    return n && n.IsScalar() && n.Tag() == "?" && n.Scalar() == want;
  } catch (const std::exception&) {
    return false;
  }
}

bool hasBreakOrControlImpl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters,
    // so all non-ASCII text would be caught.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0085, U+2028, U+2029 are line breaks to YAML 1.1; U+FEFF a BOM.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    // substr stops at the end of the text, so a sequence cut short simply compares unequal.
    if (c == 0xe2 && s.substr(i, 3) == "\xe2\x80\xa8") return true;
    if (c == 0xe2 && s.substr(i, 3) == "\xe2\x80\xa9") return true;
    if (c == 0xef && s.substr(i, 3) == "\xef\xbb\xbf") return true;
  }
  return false;
}

// Underscores are skipped but do not count as digits: "1_000" passes, "_" and "" do not.
bool isDigits(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  bool digit = false;
  for (char c : s) {
    if (c == '_') continue;
    if (allowed.find(c) == std::string_view::npos) return false;
    digit = true;
  }
  return digit;
}

}  // namespace

bool NeedsYamlEscapes(std::string_view text) { return hasBreakOrControlImpl(text); }

// On failure the partly filled tree is dropped and only the error is returned.
Result<YamlNode> ParseYaml(std::string_view text) {
  YamlNode root;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    Converter conv;
    Status s = conv.Convert(doc, &root, 0);
    if (!s.ok()) return s;
  } catch (const YAML::Exception& e) {
    // Must come before the std::exception handler, which would match this type too and lose the
    // position.
    return Status::Error(ErrorCode::kParse, markText(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Status::Error(ErrorCode::kParse, std::string("yaml: ") + e.what());
  }
  return root;
}

// Cheap refusals come first, then yaml-cpp itself judges the text. That last step catches what no
// check names: "a #b" loads as "a" and so is refused.
bool PlainScalarReadsBack(std::string_view text) {
  if (text.empty() || NeedsYamlEscapes(text)) return false;
  // Indicators that start something else than a plain scalar in some
  // reader; quoting them costs nothing.
  static constexpr std::string_view kIndicators = "!&*|>'\"%@`#,[]{}";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  // These characters are indicators only when alone or before a space: "- v" is refused, "-v" goes
  // on.
  if ((text.front() == '-' || text.front() == '?' || text.front() == ':') &&
      (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  if (text.back() == ':' || text.front() == ' ' || text.back() == ' ') return false;
  // The load below cannot replace this: "yes" or "1:20" comes back as the same plain text, though
  // a reader may take it for a bool or a number.
  if (IsYamlNull(text) || IsYamlBoolWord(text) || IsYamlNumber(text)) return false;
  const std::string s(text);
  // Both positions are tried, since text may be fine in one and not in the other.
  return readsBack("k: " + s + "\n", text, [](YAML::Node r) { return r["k"]; }) &&
         readsBack("- " + s + "\n", text, [](YAML::Node r) { return r[0]; });
}

bool ParseYamlBool(std::string_view t, bool* value) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                               "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  for (std::string_view w : kTrue) {
    // The comma operator stores the value and then returns true. Without a match *value is left
    // untouched.
    if (t == w) return *value = true, true;
  }
  for (std::string_view w : kFalse) {
    if (t == w) return *value = false, true;
  }
  return false;
}

bool IsYamlBoolWord(std::string_view t) {
  bool ignored;
  return ParseYamlBool(t, &ignored);
}

bool IsYamlNull(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool IsYamlNumber(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN") {
    return true;
  }
  // Prefixed forms are settled before the exponent search, which would otherwise split "0x1e5" at
  // its e.
  if (t.size() > 2 && t[0] == '0') {
    std::string_view rest = t.substr(2);
    if (t[1] == 'x' || t[1] == 'X') return isDigits(rest, "0123456789abcdefABCDEF");
    if (t[1] == 'o' || t[1] == 'O') return isDigits(rest, "01234567");
    if (t[1] == 'b' || t[1] == 'B') return isDigits(rest, "01");
  }
  // Sexagesimal (YAML 1.1): 1:20, 190:20:30.15
  if (t.find(':') != std::string_view::npos) {
    size_t dot = t.find('.');
    std::string_view whole = t.substr(0, dot);
    if (dot != std::string_view::npos && !isDigits(t.substr(dot + 1), "0123456789")) return false;
    size_t pos = 0;
    // The <= lets a trailing colon produce one last empty group, which isDigits refuses: "1:"
    // fails, while "1:20" checks "1" and "20" and passes.
    while (pos <= whole.size()) {
      size_t colon = whole.find(':', pos);
      if (colon == std::string_view::npos) colon = whole.size();
      if (!isDigits(whole.substr(pos, colon - pos), "0123456789")) return false;
      pos = colon + 1;
    }
    return true;
  }
  // Decimal integer or float: digits, an optional fraction, an optional
  // exponent; at least one digit before the exponent.
  size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    // An exponent mark needs digits after it, so "1e" is no number.
    if (!isDigits(exp, "0123456789")) return false;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  bool ip_ok = ip.empty() || isDigits(ip, "0123456789");
  bool fp_ok = fp.empty() || isDigits(fp, "0123456789");
  // Either side of the dot may be empty but not both: "1." and ".5" are numbers, "." and "e5" are
  // not.
  return ip_ok && fp_ok && (isDigits(ip, "0123456789") || isDigits(fp, "0123456789"));
}

}  // namespace quorvik::config
