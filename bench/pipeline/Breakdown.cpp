/*
 * Measures where a process spends its wake-ups and its time, from two separate sources. For
 * wake-ups, the caller takes a snapshot of the threads' counters in /proc before and after a run
 * of pages; the differences are grouped by thread name and divided by the number of pages. For
 * time, the log is parsed, sorted by time, and turned into entry-to-exit durations and gaps
 * between neighbouring lines, printed as medians. No state is kept between calls.
 */
#include "Breakdown.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "Client.h"
#include "ProxyProcess.h"

namespace tarnwick::bench {
namespace fs = std::filesystem;
namespace {

constexpr size_t kShownThreadNames = 8;
constexpr size_t kShownGaps = 12;

// The number after "field:" in a /proc status text; 0 when missing.
long statusField(const std::string& status, const std::string& field) {
  // The newline in the pattern ties the match to a line start, so "voluntary_ctxt_switches" is not
  // found inside "nonvoluntary_ctxt_switches". A field on the first line matches only because
  // switchSnapshot puts a newline in front of the text.
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

struct SwitchSums {
  long threads = 0;
  long voluntary = 0;
  long involuntary = 0;
};

// One line of the timing log: when, entry or exit, which action.
struct TimingLine {
  long long micros = 0;  // since the start of its day
  bool entry = false;
  std::string label;
};

// "  [YYYY-MM-DD HH:MM:SS[.ffffff] UTC <pad> ::>] label[ (   0.1ms)]"
bool readTimingLine(const std::string& line, TimingLine& out) {
  const size_t open = line.find('[');
  const size_t mark = line.find(">] ") != std::string::npos ? line.find(">] ") : line.find("<] ");
  if (open == std::string::npos || mark == std::string::npos || line.size() < open + 20) return false;
  int hour = 0, minute = 0, second = 0;
  // The clock starts 12 characters after the bracket: the bracket itself, ten for the date and one
  // space. Its eight characters end just before open + 20, where a fraction may follow.
  if (std::sscanf(line.c_str() + open + 12, "%2d:%2d:%2d", &hour, &minute, &second) != 3) return false;
  long long micros = 0;
  if (line[open + 20] == '.') {
    std::string digits;
    for (size_t i = open + 21; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
      digits += line[i];
    // Pads or cuts the fraction to six digits so that it reads as microseconds: ".5" becomes
    // 500000, not 5.
    digits.resize(6, '0');
    micros = std::stoll(digits);
  }
  // For example, 01:02:03.5 gives 3723 seconds and 500000 microseconds, so 3723500000.
  out.micros = ((hour * 60LL + minute) * 60LL + second) * 1000000LL + micros;
  out.entry = line[mark] == '>';
  out.label = line.substr(mark + 3);
  // Cuts the duration off at the last " (", so a label with parentheses of its own keeps them.
  // Without the cut, an exit would not match the label of its entry.
  if (!out.entry) out.label = out.label.substr(0, out.label.rfind(" ("));
  return true;
}

void printMedians(const char* title, const std::map<std::string, std::vector<double>>& samples, size_t shown) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, values] : samples) rows.emplace_back(percentile(values, 0.5), name);
  // Sorting through reverse iterators puts the largest median first.
  std::sort(rows.rbegin(), rows.rend());
  std::printf("  %s\n", title);
  for (size_t i = 0; i < rows.size() && i < shown; ++i) {
    const std::vector<double>& values = samples.at(rows[i].second);
    std::printf("    %-52s median %7.0f us  p90 %7.0f us  (%zu)\n", rows[i].second.c_str(), rows[i].first,
                percentile(values, 0.9), values.size());
  }
}

}  // namespace

SwitchSnapshot switchSnapshot(pid_t pid) {
  SwitchSnapshot snapshot;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // The error_code forms keep a vanished process from throwing: the loop ends and the snapshot
  // holds what was read so far, possibly nothing.
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    const std::string dir = it->path().string();
    const std::string status = "\n" + readWholeFile(dir + "/status");
    std::string name = readWholeFile(dir + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    snapshot[static_cast<pid_t>(std::stol(it->path().filename().string()))] =
        ThreadSwitches{name, statusField(status, "voluntary_ctxt_switches"),
                       statusField(status, "nonvoluntary_ctxt_switches")};
  }
  return snapshot;
}

SwitchesPerPage printSwitchesPerPage(const SwitchSnapshot& before, const SwitchSnapshot& after, long pages) {
  std::map<std::string, SwitchSums> byName;
  SwitchSums all;
  for (const auto& [tid, now] : after) {
    const auto earlier = before.find(tid);
    // A thread that started after the first snapshot counts from zero, so all its switches belong
    // to these pages.
    const ThreadSwitches start = earlier != before.end() ? earlier->second : ThreadSwitches{};
    SwitchSums& sums = byName[now.name];
    sums.threads += 1;
    sums.voluntary += now.voluntary - start.voluntary;
    sums.involuntary += now.involuntary - start.involuntary;
    all.voluntary += now.voluntary - start.voluntary;
    all.involuntary += now.involuntary - start.involuntary;
  }
  const long ended = std::count_if(before.begin(), before.end(), [&](const auto& t) { return !after.contains(t.first); });
  // The divisor of each figure below, so pages must not be zero. A thread going from 100 to 340
  // voluntary switches over 120 pages adds 2.00 per page.
  const double n = static_cast<double>(pages);
  std::printf("  proxy context switches per page: %.2f voluntary, %.2f involuntary (threads %zu before, %zu after, "
              "%ld of those before ended)\n",
              static_cast<double>(all.voluntary) / n, static_cast<double>(all.involuntary) / n, before.size(),
              after.size(), ended);
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [name, sums] : byName) rows.emplace_back(sums.voluntary + sums.involuntary, name);
  std::sort(rows.rbegin(), rows.rend());
  for (size_t i = 0; i < rows.size() && i < kShownThreadNames; ++i) {
    const SwitchSums& sums = byName.at(rows[i].second);
    std::printf("    %-16s %2ld thread(s)  %6.2f voluntary  %6.2f involuntary per page\n", rows[i].second.c_str(),
                sums.threads, static_cast<double>(sums.voluntary) / n, static_cast<double>(sums.involuntary) / n);
  }
  return SwitchesPerPage{static_cast<double>(all.voluntary) / n, static_cast<double>(all.involuntary) / n};
}

void printTimingLogStages(const std::string& timingLogPath) {
  std::istringstream log(readWholeFile(timingLogPath));
  std::vector<TimingLine> lines;
  TimingLine line;
  for (std::string text; std::getline(log, text);)
    if (readTimingLine(text, line)) lines.push_back(line);
  // Lines of several threads reach the log in the order they were queued;
  // the stages are read in the order they happened.
  std::stable_sort(lines.begin(), lines.end(), [](const TimingLine& a, const TimingLine& b) { return a.micros < b.micros; });
  // Entry times still waiting for their exit, as one stack per label.
  std::map<std::string, std::vector<long long>> open;
  std::map<std::string, std::vector<double>> stages, gaps;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TimingLine& l = lines[i];
    if (l.entry) {
      open[l.label].push_back(l.micros);
    } else if (!open[l.label].empty()) {
      // An exit closes the latest open entry of its label: entries at 100 and 150 with exits at
      // 180 and 300 give 30 and 200. An exit without an open entry is dropped, and an entry
      // without an exit adds no sample.
      stages[l.label].push_back(static_cast<double>(l.micros - open[l.label].back()));
      open[l.label].pop_back();
    }
    if (i + 1 < lines.size()) {
      const TimingLine& next = lines[i + 1];
      gaps[l.label + (l.entry ? " >" : " <") + " .. " + next.label + (next.entry ? " >" : " <")].push_back(
          static_cast<double>(next.micros - l.micros));
    }
  }
  std::printf("  timing log: %zu lines (%s)\n", lines.size(), timingLogPath.c_str());
  if (lines.empty()) return;
  printMedians("timed actions, entry to exit:", stages, stages.size());
  // Gaps seen on fewer than a tenth of the pages are left out.
  size_t most = 0;
  // The count of the most frequent gap stands in for the number of pages. If it is 200, a gap seen
  // 20 times stays and one seen 19 times goes, so that rare long pauses do not fill the short
  // list.
  for (const auto& [name, values] : gaps) most = std::max(most, values.size());
  std::erase_if(gaps, [&](const auto& g) { return g.second.size() * 10 < most; });
  printMedians("from one line to the next (the largest):", gaps, kShownGaps);
}

}  // namespace tarnwick::bench
