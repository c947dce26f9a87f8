#include "baseline/records.h"

#include "baseline/records_schema.h"

namespace quorvik::baseline {

namespace {

// Baselines are read one at a time (`baseline show`, the detector, the
// stream), so each read has a parser of its own.
template <typename Rec>
Result<Rec> parse(std::string_view text) {
  simdjson::dom::parser parser;
  return schema::ParseRecord<Rec>(parser, text);
}

}  // namespace

bool Holds(const StringSet& set, std::string_view key) {
  auto it = set.find(key);
  return it != set.end() && it->second;
}

std::string cronEntryKey(const collector::CronEntry& e) {
  std::string key;
  key.reserve(e.type.size() + e.schedule.size() + e.command.size() + 2);
  key.append(e.type).append("|").append(e.schedule).append("|").append(e.command);
  return key;
}

// Every record is written and read by its table in records_schema.h.

std::string ToJson(const ProcessBaseline& b) { return schema::ToJsonText(b); }
std::string ToJson(const NetworkBaseline& b) { return schema::ToJsonText(b); }
std::string ToJson(const FilesystemBaseline& b) { return schema::ToJsonText(b); }
std::string ToJson(const CronBaseline& b) { return schema::ToJsonText(b); }
std::string ToJson(const UsersBaseline& b) { return schema::ToJsonText(b); }

Result<ProcessBaseline> ParseProcessBaseline(std::string_view text) {
  return parse<ProcessBaseline>(text);
}

Result<NetworkBaseline> ParseNetworkBaseline(std::string_view text) {
  return parse<NetworkBaseline>(text);
}

Result<FilesystemBaseline> ParseFilesystemBaseline(std::string_view text) {
  return parse<FilesystemBaseline>(text);
}

Result<CronBaseline> ParseCronBaseline(std::string_view text) { return parse<CronBaseline>(text); }

Result<UsersBaseline> ParseUsersBaseline(std::string_view text) {
  return parse<UsersBaseline>(text);
}

}  // namespace quorvik::baseline
