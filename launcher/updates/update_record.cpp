/*
 * Turns the record into tab-separated lines and back, and decides from it what to check, refuse or
 * offer. The rules do no file access: they take a record and return a changed one, or change it in
 * place, and saving it is the caller's part. An attempt moves from attempted to failed, or is
 * cleared, through settleAttempt at the next start or setupFailed while this launcher still runs.
 */
#include "updates/update_record.h"

#include <vector>

#include "updates/update_manifest.h"

namespace velmo {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t tab = line.find('\t');
    // Without a tab this takes the whole rest, so even an empty line gives one field and f[0]
    // below always exists.
    out.push_back(line.substr(0, tab));
    if (tab == line.npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Twelve digits fit easily in 64 bits, so the sum cannot overflow. On failure `out` keeps its
// value: a damaged day leaves checkedOnDay at -1.
bool number(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 12) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

UpdateRecord parseUpdateRecord(std::string_view text) {
  UpdateRecord r;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == text.npos) break;  // a line cut off is left out
    const auto f = fields(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (f[0] == "checked-on-day" && f.size() == 2) {
      number(f[1], r.checkedOnDay);
    } else if (f[0] == "attempted" && f.size() == 2 && validVersion(f[1])) {
      r.attempted = std::string(f[1]);
    } else if (f[0] == "failed" && f.size() == 3 && validVersion(f[1])) {
      r.failed = std::string(f[1]);
      r.failedWhy = std::string(f[2]);
    } else if (f[0] == "newest-seen" && f.size() == 2 && validVersion(f[1])) {
      r.newestSeen = std::string(f[1]);
    }
  }
  return r;
}

std::string updateRecordText(const UpdateRecord& r) {
  std::string out;
  if (r.checkedOnDay >= 0) out += "checked-on-day\t" + std::to_string(r.checkedOnDay) + "\n";
  if (!r.attempted.empty()) out += "attempted\t" + r.attempted + "\n";
  if (!r.failed.empty()) {
    std::string why = r.failedWhy;
    // A tab would add a fourth field and a line feed would end the line early; parseUpdateRecord
    // takes "failed" only with exactly three fields.
    for (char& c : why) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    out += "failed\t" + r.failed + "\t" + why + "\n";
  }
  if (!r.newestSeen.empty()) out += "newest-seen\t" + r.newestSeen + "\n";
  return out;
}

bool checkDue(const UpdateRecord& r, std::int64_t today) {
  // Unequal rather than later, so a clock set back also makes a check due.
  return r.checkedOnDay != today;
}

Settled settleAttempt(UpdateRecord r, std::string_view running) {
  Settled s;
  if (!r.attempted.empty()) {
    // With 10.87 attempted, a running 10.86 gives -1 and the attempt failed; 10.87 or 10.88 gives
    // 0 or 1 and it is settled. Versions that cannot be compared count as a failure.
    const int c = compareVersions(running, r.attempted).value_or(-1);
    if (c < 0) {
      r.failed = r.attempted;
      r.failedWhy = std::string(running) + " still runs after its setup";
      s.logLine = "update " + r.attempted + " did not install: " + r.failedWhy;
    } else {
      s.logLine = "update " + r.attempted + " installed: " + std::string(running) + " runs";
      if (r.failed == r.attempted) r.failed.clear();
    }
    r.attempted.clear();
  }
  // A failure of a version older than what runs now no longer matters.
  if (!r.failed.empty() && compareVersions(r.failed, running).value_or(0) <= 0) {
    r.failed.clear();
    r.failedWhy.clear();
  }
  s.record = std::move(r);
  return s;
}

UpdateRecord setupFailed(UpdateRecord r, const std::string& version, std::uint32_t code) {
  r.attempted.clear();
  r.failed = version;
  r.failedWhy = "its setup ended with exit code " + std::to_string(code);
  return r;
}

bool olderThanSeen(const UpdateRecord& r, std::string_view version) {
  // A version that cannot be compared counts as older here, while noteSeen treats it as not newer:
  // neither lets it pass as progress.
  return !r.newestSeen.empty() && compareVersions(version, r.newestSeen).value_or(-1) < 0;
}

bool noteSeen(UpdateRecord& r, const std::string& version) {
  if (!validVersion(version)) return false;
  if (!r.newestSeen.empty() && compareVersions(version, r.newestSeen).value_or(0) <= 0) {
    return false;
  }
  r.newestSeen = version;
  return true;
}

bool offerOnItsOwn(const UpdateRecord& r, const std::string& version, std::string* why) {
  if (!r.failed.empty() && r.failed == version) {
    if (why) *why = "its install failed before (" + r.failedWhy + ")";
    return false;
  }
  return true;
}

}  // namespace velmo
