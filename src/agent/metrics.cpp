/*
 * Renders the agent's values as Prometheus text and swaps the result into place as one file.
 * RenderMetrics builds the text from family headers and sample lines, with label values escaped on
 * the way; MetricsFile::Update passes it to WriteText, which fills a temporary file and renames
 * it. The two flags of MetricsFile are touched only by Update and decide what is logged, not
 * whether a write is tried.
 */
#include "agent/metrics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "util/log.h"
#include "util/text.h"

namespace quorvik::agent {

namespace {

// Shortest text that reads back as the same double; Prometheus parses Go
// floats, and whole numbers print without a fraction.
std::string number(double v) {
  // fmt alone would print nan and inf; the text format spells them NaN, +Inf and -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Call once per family, before its samples. The help text goes in unescaped, so it must hold no
// backslash or line feed.
void family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(*out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Takes labels ready made, as key="value" pairs joined by commas, and adds only the braces; an
// empty string leaves the braces out.
void sample(std::string* out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out->append(name);
  if (!labels.empty()) {
    out->push_back('{');
    out->append(labels);
    out->push_back('}');
  }
  out->push_back(' ');
  out->append(value);
  out->push_back('\n');
}

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, EscapeLabelValue(value));
}

Status errnoStatus(std::string_view what, const std::string& path, int err) {
  return Status::Wrap(fmt::format("{} {}", what, path), Status::FromErrno(err));
}

}  // namespace

// Works in one pass over the input, so a backslash it adds is not escaped again. Bytes other than
// the three special ones pass unchanged.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderMetrics(const MetricsValues& v) {
  std::string out;
  out.reserve(2048);
  family(&out, "quorvik_info", "gauge", "Version of the running quorvik agent.");
  sample(&out, "quorvik_info", label("version", v.version), "1");

  family(&out, "quorvik_mode", "gauge", "Current mode of the agent (learning or monitoring).");
  sample(&out, "quorvik_mode", label("mode", v.mode), "1");

  family(&out, "quorvik_learning_remaining_seconds", "gauge",
         "Seconds left in the learning period; 0 when monitoring.");
  sample(&out, "quorvik_learning_remaining_seconds", "", number(v.learning_remaining_seconds));

  family(&out, "quorvik_last_scan_timestamp_seconds", "gauge",
         "Unix time at which the last scan ended.");
  sample(&out, "quorvik_last_scan_timestamp_seconds", "", number(v.last_scan_timestamp_seconds));

  family(&out, "quorvik_scan_duration_seconds", "gauge",
         "Time the last scan spent collecting, per collector.");
  // A vector keeps the order of collection here, while the maps below come out sorted by key, so
  // equal values render to equal text.
  for (const auto& [c, secs] : v.scan_duration_seconds) {
    sample(&out, "quorvik_scan_duration_seconds", label("collector", c), number(secs));
  }

  family(&out, "quorvik_collector_errors_total", "counter",
         "Collection errors since the agent started, per collector.");
  for (const auto& [c, n] : v.collector_errors_total) {
    sample(&out, "quorvik_collector_errors_total", label("collector", c), std::to_string(n));
  }

  family(&out, "quorvik_anomalies_total", "counter",
         "Anomalies found since the agent started (not since the database was created), by "
         "collector, type and severity.");
  for (const auto& [key, n] : v.anomalies_total) {
    const auto& [c, type, severity] = key;
    std::string labels =
        label("collector", c) + "," + label("type", type) + "," + label("severity", severity);
    sample(&out, "quorvik_anomalies_total", labels, std::to_string(n));
  }

  // An unknown count drops the whole family; a 0 would read as a real count of no rows.
  if (v.anomalies_stored) {
    family(&out, "quorvik_anomalies_stored", "gauge", "Anomaly rows in the agent's database.");
    sample(&out, "quorvik_anomalies_stored", "", std::to_string(*v.anomalies_stored));
  }

  family(&out, "quorvik_cloud_connected", "gauge",
         "1 when the stream to the cloud receiver is connected, else 0.");
  sample(&out, "quorvik_cloud_connected", "", v.cloud_connected ? "1" : "0");

  if (v.outbox_pending) {
    family(&out, "quorvik_outbox_pending", "gauge",
           "Stored anomalies not yet delivered to the cloud receiver.");
    sample(&out, "quorvik_outbox_pending", "", std::to_string(*v.outbox_pending));
  }
  if (v.exec_events_lost_total) {
    family(&out, "quorvik_exec_events_lost_total", "counter",
           "Exec events the exec watch could not attribute since the agent started.");
    sample(&out, "quorvik_exec_events_lost_total", "", std::to_string(*v.exec_events_lost_total));
  }
  return out;
}

std::string MetricsFile::Path() const { return dir_ + "/" + std::string(kMetricsFileName); }

// The temporary file sits in the target's own directory because rename cannot cross file systems.
// Until the rename succeeds, a previous metrics file stays whole.
Status MetricsFile::WriteText(std::string_view text) const {
  const std::string path = Path();
  // The collector reads only *.prom files, so the dot-prefixed temporary
  // file is never scraped half written.
  std::string tmp = dir_ + "/." + std::string(kMetricsFileName) + ".XXXXXX";
  // mkostemp writes the chosen name over the X's in tmp, so the later unlink, rename and messages
  // use the real name.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errnoStatus("create temporary file in", dir_, errno);
  // Takes the error number as an argument, because close and unlink may overwrite errno. Usable
  // only while fd is open, as it closes it.
  auto fail = [&](std::string_view what, int err) {
    close(fd);
    unlink(tmp.c_str());
    return errnoStatus(what, tmp, err);
  };
  // mkostemp creates the file with mode 0600, which would shut out a collector running as another
  // user; fchmod is not narrowed by the umask.
  if (fchmod(fd, 0644) != 0) return fail("chmod", errno);
  const char* p = text.data();
  size_t left = text.size();
  // write may accept only part: of 3000 bytes with 2000 taken, the next round sends the last 1000.
  // An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close can still report a write error, so the file is not renamed before it succeeds. The
  // descriptor is not closed a second time on failure.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errnoStatus("close", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errnoStatus("rename to", path, err);
  }
  return Status::Ok();
}

void MetricsFile::Update(const MetricsValues& v) {
  Status st = WriteText(RenderMetrics(v));
  if (!st) {
    if (!failing_) {
      util::Logf("Metrics: cannot write {}: {}", util::EscapeControl(Path()),
                 util::EscapeControl(st.message()));
    }
    failing_ = true;
    return;
  }
  // Logs the first success of this object and the first after a failure; successes in a row stay
  // silent.
  if (failing_ || !written_) util::Logf("Metrics: writing {}", util::EscapeControl(Path()));
  failing_ = false;
  written_ = true;
}

}  // namespace quorvik::agent
