// Editing stored JSON text in place. A member is added to, or its value
// replaced in, an object reached from the root through named members, and
// every other byte of the text stays as it was: keys this version does not
// know, their order and their number forms survive the edit. Used where a
// stored record must change by one entry (accepting a departure into a
// baseline). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::util {

// One member to set: `key` of the object reached from the root object
// through the members named in `path` (outermost first), to `value`, which
// must be one JSON value as text.
struct JsonMemberEdit {
  std::vector<std::string> path;
  std::string key;
  std::string value;
};

// Applies `edits` to the JSON text `json` and returns the edited text. For
// each edit: objects missing on the path are created, and a null one is
// replaced by an object; a new member goes in front of the first member
// whose key sorts after it byte-wise (so an object written in sorted order
// stays sorted), or last; when `key` is present, the value of its last
// occurrence (the one readers keep) is replaced, and the same rule picks the
// object on a path whose name repeats. Of several edits of one member the
// last wins. One pass over the text per distinct path, so thousands of
// edits of a large record stay cheap.
//
// Errors, all kParse, nothing edited: `json` or a value is not one valid
// JSON value ("json: ..."), or the root or an existing member on a path is
// not an object ("json: member "a" is an array, not an object").
Result<std::string> SetJsonMembers(std::string_view json, const std::vector<JsonMemberEdit>& edits);

}  // namespace quorvik::util
