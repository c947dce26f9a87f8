// Cron table lines and the timer listing: any bytes must parse without a
// crash, and what comes out must keep the shapes the detector relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the kind of table the line comes from.
  static constexpr std::string_view kSources[] = {"/etc/crontab", "/etc/cron.d/job",
                                                  "/var/spool/cron/crontabs/alice"};
  std::string_view source = kSources[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (auto parse : {quorvik::collector::ParseCrontabLine, quorvik::collector::ParseCronLine}) {
    auto e = parse(text, source, "alice");
    if (e && (e->type != "cron" || e->schedule.empty() || e->source != source)) std::abort();
  }
  for (const auto& t : quorvik::collector::ParseTimerListing(text)) {
    if (t.type != "systemd_timer" || t.schedule != t.source || t.schedule.size() < 6 ||
        t.schedule.substr(t.schedule.size() - 6) != ".timer") {
      std::abort();
    }
  }
  return 0;
}
