/*
 * Polls for the page-load database and counts its rows until enough have arrived or the time is
 * up. The count opens the database anew at each poll.
 */
#include "PageLoadRows.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "Util/Database.h"

namespace tarnwick::bench {
namespace {

constexpr auto kSettleLimit = std::chrono::seconds(60);

long rowCount(Console& console, const std::string& path) {
  Database db(path);
  const std::vector<DbRow> rows = query_db(console, db, "SELECT COUNT(*) FROM pageloads");
  return rows.empty() || !rows[0][0] ? 0 : std::stol(*rows[0][0]);
}

}  // namespace

std::optional<std::string> pageLoadDatabase(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().string().ends_with(".ascension-log.sqlite3")) return entry.path().string();
  return std::nullopt;
}

long settledRowCount(Console& console, const std::string& root, long expected) {
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  long rows = 0;
  for (;;) {
    // The search is repeated because the file may appear only later; until then the count stays 0.
    if (const std::optional<std::string> path = pageLoadDatabase(root)) rows = rowCount(console, *path);
    // On a timeout fewer rows than expected come back without an error, so the caller must
    // compare.
    if (rows >= expected || std::chrono::steady_clock::now() >= until) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tarnwick::bench
