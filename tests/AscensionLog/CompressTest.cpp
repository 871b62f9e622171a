// Compressing old logs: which logs a pass takes, what it prints and leaves,
// the pacing, and a pass killed at any point leaving every log readable.
#include "AscensionLog/Compress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "AscensionLog/LogFixtures.h"
#include "AscensionLog/ParseUpload.h"
#include "Util/Database.h"
#include "Util/PrintedNotation.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
// File name -> contents; a ".bz2" file by what it unpacks to.
using Files = std::map<std::string, std::string>;

class CompressTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string logDir = tmp.path() + "logs/raw/";
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 3, 4, 5, 6, 7)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};

  CompressTest() { fs::create_directories(logDir); }

  void compress(const std::string& character, int64_t ascension, CompressHook hook = nullptr) {
    compressOldLogsWith(CompressDeps{console, clock, settings, std::move(hook)}, character, ascension);
  }

  void put(const Files& files) {
    for (const auto& [name, bytes] : files) testing::putFile(logDir + name, bytes);
  }

  // The directory as it is, compressed files unpacked.
  Files files() const {
    Files out;
    for (const auto& entry : fs::directory_iterator(logDir)) {
      const std::string name = entry.path().filename().string();
      const std::string bytes = testing::readFile(entry.path().string());
      out[name] = name.ends_with(".bz2") ? testing::bunzip2Of(bytes) : bytes;
    }
    return out;
  }

  std::string log(int n, const std::string& character = "X") const {
    return character + "-" + std::to_string(n) + ".ascension-log.sqlite3";
  }
  Lines compressedLines(int n) const {
    const std::string p = logDir + log(n);
    return {"INFO: compressing " + p, "INFO: compressed " + p, "INFO: compression ok, removing file " + p};
  }
};

// The lines without the progress lines of each log's compression (its
// file name, then ": ").
Lines withoutProgress(const Lines& lines) {
  Lines out;
  for (const std::string& line : lines)
    if (!line.starts_with("INFO: X-") && !line.starts_with("INFO: Other-")) out.push_back(line);
  return out;
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(CompressTest, CompressesTheCharactersFinishedLogsOnly) {
  const std::string big = testing::noiseBytes(300000, 1);  // many pieces
  struct Case {
    const char* what;
    Files before;
    int64_t ascension;
    CompressHook hook;
    Lines lines;
    Files after;
  };
  const std::string bz2 = ".bz2";
  const Case cases[] = {
      {"first ascension", {{log(1), "a"}}, 1, nullptr, {}, {{log(1), "a"}}},
      {"below the current one",
       {{log(1), "one"}, {log(3), big}, {log(4), "four"}, {log(1, "Other"), "other"}, {"X-02.ascension-log.sqlite3", "z"}},
       4,
       nullptr,
       joined({compressedLines(1), compressedLines(3)}),
       {{log(1) + bz2, "one"}, {log(3) + bz2, big}, {log(4), "four"}, {log(1, "Other"), "other"},
        {"X-02.ascension-log.sqlite3", "z"}}},
      {"zero bytes", {{log(1), ""}}, 2, nullptr, compressedLines(1), {{log(1) + bz2, ""}}},
      {"a copy already there",
       {{log(1), "one"}, {log(1) + bz2, testing::bzip2Of("one")}},
       2,
       nullptr,
       {"INFO: compression ok, removing file " + logDir + log(1)},
       {{log(1) + bz2, "one"}}},
      {"another compressed file there",
       {{log(1), "one"}, {log(1) + bz2, testing::bzip2Of("two")}, {log(2), "two"}, {log(2) + bz2, "damaged"}},
       3,
       nullptr,
       {"Error: " + quoteText(logDir + log(1) + bz2) + " already exists.",
        "Error: " + quoteText(logDir + log(2) + bz2) + " already exists."},
       {}},
      {"a mismatch",
       {{log(1), "one"}, {log(2), "two"}},
       3,
       [&](CompressPoint point, const std::string& plain) {
         if (point == CompressPoint::PartWritten && plain == logDir + log(1))
           testing::putFile(plain + ".bz2.partial", testing::bzip2Of("tampered"));
       },
       joined({{"INFO: compressing " + logDir + log(1), "INFO: compressed " + logDir + log(1),
                "ERROR: compressed file is different from the original."},
               compressedLines(2)}),
       {{log(1), "one"}, {log(2) + bz2, "two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logDir);
    fs::create_directories(logDir);
    put(c.before);
    console.clear();
    compress("X", c.ascension, c.hook);
    EXPECT_EQ(withoutProgress(console.lines()), c.lines);
    if (c.after.empty()) {
      // Left as it was (a damaged file is compared by its bytes).
      for (const auto& [name, bytes] : c.before) EXPECT_EQ(testing::readFile(logDir + name), bytes) << name;
      EXPECT_EQ(std::distance(fs::directory_iterator(logDir), fs::directory_iterator()),
                static_cast<long>(c.before.size()));
    } else {
      EXPECT_EQ(files(), c.after);
    }
  }
}

// A log still open elsewhere keeps its "-wal" and is left alone; a log whose
// "-wal" an ended process left behind is folded back and compressed whole.
TEST_F(CompressTest, ALogWithASideFileIsCompressedOnlyWhenNothingHasItOpen) {
  const auto logWithRow = [&](const std::string& name, const std::string& row) {
    auto db = std::make_unique<Database>(logDir + name);
    exec_db(console, *db, "CREATE TABLE t(v TEXT);");
    exec_db(console, *db, "INSERT INTO t VALUES(?);", {row});
    return db;
  };
  const auto open = logWithRow(log(1), "in use");
  {
    // log(2) as an ended process leaves it: the file with its "-wal" and
    // no connection. Copies of an open log's files while it is open.
    const auto source = logWithRow("source", "left");
    for (const char* side : {"", "-wal", "-shm"})
      fs::copy_file(logDir + "source" + side, logDir + log(2) + side);
  }
  fs::remove(logDir + "source");
  ASSERT_TRUE(fs::exists(logDir + log(1) + "-wal"));
  ASSERT_TRUE(fs::exists(logDir + log(2) + "-wal"));

  compress("X", 3);
  EXPECT_EQ(withoutProgress(console.lines()),
            joined({{"INFO: not compressing " + logDir + log(1) + ": it has a journal beside it and may still be in use"},
                    compressedLines(2)}));
  EXPECT_TRUE(fs::exists(logDir + log(1)));
  EXPECT_FALSE(fs::exists(logDir + log(2) + "-wal"));
  EXPECT_FALSE(fs::exists(logDir + log(2)));
  testing::putFile(tmp.path() + "unpacked", testing::bunzip2Of(testing::readFile(logDir + log(2) + ".bz2")));
  Database unpacked(tmp.path() + "unpacked");
  EXPECT_EQ(query_db(console, unpacked, "SELECT v FROM t;"), std::vector<DbRow>{{"left"}});
}

TEST_F(CompressTest, PacingPausesAfterEveryPiece) {
  const Timestamp start = clock.now();
  std::vector<std::pair<std::string, Timestamp>> seen;
  const ByteSink paced =
      throttleChunks(clock, [&](std::string_view piece) { seen.emplace_back(std::string(piece), clock.now()); });
  paced("ab");
  paced("c");
  const std::vector<std::pair<std::string, Timestamp>> expected = {{"ab", start}, {"c", start + kChunkPause}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(clock.now(), start + 2 * kChunkPause);

  // A log: one pause per packed piece, and one per piece read back.
  const std::string data = testing::noiseBytes(100000, 2);
  testing::putFile(logDir + log(1), data);
  const Timestamp before = clock.now();
  compress("X", 2);
  const size_t packed = testing::bzip2Of(data).size();
  const auto pieces = [](size_t size, size_t piece) { return static_cast<long>((size + piece - 1) / piece); };
  EXPECT_GE(clock.now() - before, (pieces(packed, kPackedPieceBytes) + pieces(packed, kReadPieceBytes)) * kChunkPause);
}

// A long compression shows its progress: the log's name and size when it
// starts, its compressed size and the seconds it took when it ends.
TEST_F(CompressTest, ShowsTheProgressOfEachLog) {
  const std::string data = testing::noiseBytes(100000, 3);
  testing::putFile(logDir + log(1), data);
  const Timestamp before = clock.now();
  Timestamp packed{};
  compress("X", 2, [&](CompressPoint point, const std::string&) {
    if (point == CompressPoint::PartWritten) packed = clock.now();
  });
  const std::string p = logDir + log(1);
  EXPECT_EQ(console.lines(),
            (Lines{"INFO: compressing " + p, "INFO: " + log(1) + ": 100000 bytes to compress", "INFO: compressed " + p,
                   "INFO: " + log(1) + ": compressed to " + std::to_string(fs::file_size(p + ".bz2")) +
                       " bytes in " + secondsText(before, packed) + " s",
                   "INFO: compression ok, removing file " + p}));
  EXPECT_NE(secondsText(before, packed), "0.0");  // the pauses of the pacing
}

// A pass killed at each point (the process ends there, as with a kill)
// leaves every log readable: the plain file intact, or a compressed file
// that unpacks to it. The next pass finishes the work.
TEST_F(CompressTest, APassKilledAnywhereLeavesEveryLogReadable) {
  const Files logs = {{log(1), testing::noiseBytes(120000, 3)}, {log(2), testing::noiseBytes(90000, 4)},
                      {log(3), "three"}};
  struct Case {
    const char* what;
    CompressPoint point;  // the kill comes when the pass gets there,
    int pauses;           // or at this pause after it
  };
  const Case cases[] = {
      {"while packing", CompressPoint::PassLockWanted, 3},
      {"while verifying", CompressPoint::PartWritten, 2},
      {"part written", CompressPoint::PartWritten, 0},
      {"verified", CompressPoint::Verified, 0},
      {"renamed", CompressPoint::Renamed, 0},
      {"plain removed", CompressPoint::PlainRemoved, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logDir);
    fs::create_directories(logDir);
    put(logs);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The pass runs in the child, which ends abruptly at the chosen place.
      class KillingClock final : public Clock {
       public:
        Timestamp now() override { return {}; }
        LocalTime toLocal(Timestamp) const override { return {}; }
        void sleepFor(std::chrono::microseconds) override {
          if (armed && --left == 0) _exit(0);
        }
        bool armed = false;
        int left = 0;
      } killing;
      killing.left = c.pauses;
      CapturingConsole quiet;
      const CompressHook hook = [&](CompressPoint point, const std::string&) {
        if (point != c.point || killing.armed) return;
        if (c.pauses == 0) _exit(0);
        killing.armed = true;
      };
      compressOldLogsWith(CompressDeps{quiet, killing, settings, hook}, "X", 4);
      _exit(1);  // not killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& [name, bytes] : logs) {
      const std::string plain = logDir + name;
      if (fs::exists(plain)) EXPECT_EQ(testing::readFile(plain), bytes) << name;
      else EXPECT_EQ(testing::bunzip2Of(testing::readFile(plain + ".bz2")), bytes) << name;
    }
    compress("X", 4);
    EXPECT_EQ(files(), (Files{{log(1) + ".bz2", logs.at(log(1))}, {log(2) + ".bz2", logs.at(log(2))},
                              {log(3) + ".bz2", "three"}}));
  }
}

}  // namespace
}  // namespace tarnwick
