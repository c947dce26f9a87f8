// A small, library-free view of a parsed YAML document, and the scalar
// checks the configuration writer needs. yaml-cpp is used only behind this
// header (yaml.cpp), where its exceptions are caught and turned into
// Status values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::config {

struct YamlEntry;

struct YamlNode {
  enum class Kind { kNull, kScalar, kMap, kSeq };
  Kind kind = Kind::kNull;
  // kScalar: the text as read. `plain` is true for an untagged plain scalar
  // (whose type YAML resolves from its text: 60 is a number); false for a
  // quoted or block scalar or one with an explicit text tag.
  std::string text;
  bool plain = false;
  // An explicit numeric tag (!!int, !!float): a number whatever the text.
  bool tagged_number = false;
  int line = 0;                  // 1-based line of the node's start
  std::vector<YamlEntry> pairs;  // kMap, in document order, duplicates kept
  std::vector<YamlNode> items;   // kSeq
};

// One key and its value in a mapping. A struct of its own rather than a
// std::pair: a vector of pairs of the still incomplete YamlNode is more
// than some standard libraries accept.
struct YamlEntry {
  YamlNode first;   // the key
  YamlNode second;  // the value
};

// Parses one YAML document. An empty or comment-only document gives a kNull
// root. Failure: a kParse error "yaml: line N, column C: <reason>".
Result<YamlNode> ParseYaml(std::string_view text);

// True when `text`, written without quotes as a mapping value or a list
// entry, reads back as exactly the same text (not as a null, a mapping, a
// list or an alias, and without losing spaces).
bool PlainScalarReadsBack(std::string_view text);

// `text` as a scalar of the configuration file: "" for the empty text,
// double quotes for text that would read back as a boolean, number or null
// or that needs escapes, plain when it reads back the same, else single
// quotes. (Defined with the writer, config_encode.cpp.)
std::string EncodeYamlScalar(std::string_view text);

// True when `text` holds a control character or a character that some YAML
// reader takes as a line break (U+0085, U+2028, U+2029) or a byte-order
// mark: such text can only be written double-quoted with escapes.
bool NeedsYamlEscapes(std::string_view text);

// True when a plain scalar with this text is a boolean in either YAML 1.1
// or 1.2 (true, yes, on, y, ... and their false forms).
bool IsYamlBoolWord(std::string_view text);
// The value of a boolean word accepted in the configuration: true/True/TRUE,
// y/Y/yes/Yes/YES, on/On/ON and the false forms. Returns false when `text`
// is none of them; `*value` is set otherwise.
bool ParseYamlBool(std::string_view text, bool* value);
// True when a plain scalar with this text is a number in YAML 1.1 or 1.2
// (integers in any base, floats, .inf, .nan).
bool IsYamlNumber(std::string_view text);
// True when a plain scalar with this text is a null (~, null, Null, NULL,
// or empty).
bool IsYamlNull(std::string_view text);

}  // namespace quorvik::config
