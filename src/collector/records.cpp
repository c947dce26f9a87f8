/*
 * Converts each snapshot record to JSON text and back by forwarding to the schema templates, with
 * the record type selecting the table. Parsing without a parser creates one for the single call
 * and passes it to the two-argument overload, so both forms decode through the same path.
 */
#include "collector/records.h"

#include "collector/records_schema.h"

namespace quorvik::collector {

// Every record is written and read by its table in records_schema.h.

std::string ToJson(const ProcessSnapshot& s) { return schema::ToJsonText(s); }
std::string ToJson(const NetworkSnapshot& s) { return schema::ToJsonText(s); }
std::string ToJson(const FilesystemSnapshot& s) { return schema::ToJsonText(s); }
std::string ToJson(const CronSnapshot& s) { return schema::ToJsonText(s); }
std::string ToJson(const UsersSnapshot& s) { return schema::ToJsonText(s); }

// The local parser is destroyed on return, which is fine because the record owns its strings.
Result<ProcessSnapshot> ParseProcessSnapshot(std::string_view text) {
  simdjson::dom::parser parser;
  return ParseProcessSnapshot(text, parser);
}

Result<ProcessSnapshot> ParseProcessSnapshot(std::string_view text, simdjson::dom::parser& parser) {
  // The text does not say which record it holds, so the caller must pick the matching function.
  // Network JSON read here has only unknown keys and gives an empty process list, not an error.
  return schema::ParseRecord<ProcessSnapshot>(parser, text);
}

Result<NetworkSnapshot> ParseNetworkSnapshot(std::string_view text) {
  simdjson::dom::parser parser;
  return ParseNetworkSnapshot(text, parser);
}

Result<NetworkSnapshot> ParseNetworkSnapshot(std::string_view text, simdjson::dom::parser& parser) {
  return schema::ParseRecord<NetworkSnapshot>(parser, text);
}

Result<FilesystemSnapshot> ParseFilesystemSnapshot(std::string_view text) {
  simdjson::dom::parser parser;
  return ParseFilesystemSnapshot(text, parser);
}

Result<FilesystemSnapshot> ParseFilesystemSnapshot(std::string_view text,
                                                   simdjson::dom::parser& parser) {
  return schema::ParseRecord<FilesystemSnapshot>(parser, text);
}

Result<CronSnapshot> ParseCronSnapshot(std::string_view text) {
  simdjson::dom::parser parser;
  return ParseCronSnapshot(text, parser);
}

Result<CronSnapshot> ParseCronSnapshot(std::string_view text, simdjson::dom::parser& parser) {
  return schema::ParseRecord<CronSnapshot>(parser, text);
}

Result<UsersSnapshot> ParseUsersSnapshot(std::string_view text) {
  simdjson::dom::parser parser;
  return ParseUsersSnapshot(text, parser);
}

Result<UsersSnapshot> ParseUsersSnapshot(std::string_view text, simdjson::dom::parser& parser) {
  return schema::ParseRecord<UsersSnapshot>(parser, text);
}

}  // namespace quorvik::collector
