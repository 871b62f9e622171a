// A database writer's file that runs out of room part of the way through a
// write and has room again once the writer has reported the failure: how
// the tests of the writers fill the disk in the middle of a batch.
#pragma once

#include <string>

#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Sync.h"

namespace tarnwick::testing {

// Lets the database grow by one page more than it holds now: a write that
// needs more fails as on a full disk. Runs on the database's writer.
inline void allowOnePageMore(Console& console, Database& db) {
  const std::string pages = query_db(console, db, "PRAGMA page_count").at(0).at(0).value();
  exec_db(console, db, "PRAGMA max_page_count = " + std::to_string(std::stol(pages) + 1));
}

// Makes the retry's report of a failed try also count it and lift that
// limit on the writer's connection (which `connection` points to by then),
// so that the next try has room.
inline void roomAfterEachReport(Console& console, WriterThread<Database>::Retry& retry, Database* const& connection,
                                int& failedTries) {
  retry.failing = [&console, &connection, &failedTries, failing = retry.failing](const std::string& cause) {
    failing(cause);
    ++failedTries;
    exec_db(console, *connection, "PRAGMA max_page_count = 100000");
  };
}

}  // namespace tarnwick::testing
