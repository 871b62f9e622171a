// The program with its data directory on a small file system that fills
// up: state writes, page-load rows and chat rows are kept while they cannot
// be written, every page says so, and all of them arrive once there is room
// again and are there after a restart.
#include <gmock/gmock.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/UtilTypes.h"
#include "faults/FaultRun.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stores the request's "n" as the session variable "v" + n.
constexpr const char* kStoringProcessPage = R"LUA(
return function(request)
  local n = string.match(request.requestquery or "", "n=(%d+)")
  if n then set_state("session", "v" .. n, n) end
  return request.text
end
)LUA";

// Counts the chat polls in the chat state file.
constexpr const char* kCountingChat = R"LUA(
return function(request)
  set_chat_state("polls", tostring((tonumber(get_chat_state("polls")) or 0) + 1))
  return request.text
end
)LUA";

constexpr const char* kFailingBox = "Error: tarnwick cannot save the state and logs: writing ";

// A tmpfs of a few MiB mounted on a directory while the object lives.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
    if (::mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=4m") == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes a filler file until no byte more fits.
  void fill() const {
    std::FILE* filler = std::fopen(fillerPath().c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (std::fwrite("x", 1, 1, filler) == 1) {
    }
    std::fclose(filler);
  }

  void makeRoom() const { std::filesystem::remove(fillerPath()); }

 private:
  std::string fillerPath() const { return directory_ + "/filler"; }
  std::string directory_;
  bool mounted_ = false;
  std::string error_;
};

// The file below root whose name ends so; empty when there is none yet.
std::string fileBelow(const std::string& root, const std::string& suffix) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().string().ends_with(suffix)) return entry.path().string();
  return "";
}

long count(Console& console, const std::string& file, const std::string& sql) {
  Database db(file, Database::Access::ReadOnly);
  return std::stol(*query_db(console, db, sql)[0][0]);
}

long storedVariables(Console& console, const std::string& stateDb) {
  Database db(stateDb, Database::Access::ReadOnly);
  long stored = 0;
  for (const DbRow& table : query_db(console, db, "SELECT name FROM sqlite_master WHERE name LIKE 'session_%'"))
    stored += std::stol(*query_db(console, db, "SELECT COUNT(*) FROM " + *table[0] + " WHERE name LIKE 'v%'")[0][0]);
  return stored;
}

using testing::eventually;

long linesWith(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The files named by the lines that begin with prefix, up to ": " or " again".
std::set<std::string> filesNamed(const std::vector<std::string>& lines, const std::string& prefix) {
  std::set<std::string> files;
  for (const std::string& line : lines) {
    if (!line.starts_with(prefix)) continue;
    const std::string rest = line.substr(prefix.size());
    files.insert(rest.substr(0, std::min(rest.find(": "), rest.find(" again"))));
  }
  return files;
}

TEST(FullDisk, WritesAreKeptWhileTheDiskIsFullAndArriveOnceThereIsRoom) {
  CapturingConsole console;
  testing::FaultRun run(
      testing::ScriptFiles{{"process-page.lua", kStoringProcessPage}, {"chat.lua", kCountingChat}}, true);
  run.kill();
  const std::string base = run.tree().baseDirectory();
  SmallFileSystem disk(base);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted on " << base << ": " << disk.error();
  run.start();
  long pages = 0;
  const auto page = [&](const std::string& path) {
    ++pages;
    return run.page(path);
  };
  ASSERT_THAT(page("/main.php?n=0"), HasSubstr("main page"));
  // The first page's writes open the files (the page-load one after the
  // page was answered).
  std::string stateDb;
  std::string logDb;
  ASSERT_TRUE(eventually([&] {
    stateDb = fileBelow(base, ".state.sqlite3");
    logDb = fileBelow(base, ".ascension-log.sqlite3");
    try {
      return !stateDb.empty() && !logDb.empty() && storedVariables(console, stateDb) == 1 &&
             count(console, logDb, "SELECT COUNT(*) FROM pageloads") == 1;
    } catch (const TarnwickException&) {
      return false;  // a file opened but without its table yet
    }
  }));
  const std::string chatDb = fileBelow(base, "chat-log.sqlite3");
  ASSERT_FALSE(chatDb.empty());

  disk.fill();
  constexpr int kVariables = 30;
  for (int n = 1; n <= kVariables; ++n) ASSERT_THAT(page("/main.php?n=" + std::to_string(n)), HasSubstr("main page"));
  ASSERT_TRUE(eventually([&] { return linesWith(run.program().outputLines(), "WARNING: cannot write ") > 0; }));
  EXPECT_THAT(page("/main.php"), HasSubstr(kFailingBox));
  // The chat state is a plain file: its write fails the script call, which
  // says so, and the next poll after the disk has room counts on.
  run.page("/newchatmessages.php");
  EXPECT_TRUE(eventually([&] { return linesWith(run.program().outputLines(), "chat error: ") == 1; }));
  EXPECT_GE(linesWith(run.program().outputLines(), "No space left on device"), 1);

  disk.makeRoom();
  ASSERT_TRUE(eventually([&] { return storedVariables(console, stateDb) == kVariables + 1; }));
  ASSERT_TRUE(eventually([&] { return count(console, logDb, "SELECT COUNT(*) FROM pageloads") == pages; }));
  ASSERT_TRUE(eventually([&] { return count(console, chatDb, "SELECT COUNT(*) FROM public") == 1; }));
  // Every file whose writes failed says once that they go on (which files
  // failed depends on which of them had to grow while the disk was full).
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> lines = run.program().outputLines();
    return filesNamed(lines, "INFO: writing ") == filesNamed(lines, "WARNING: cannot write ");
  }));
  EXPECT_THAT(page("/main.php"), Not(HasSubstr(kFailingBox)));
  run.page("/newchatmessages.php");
  std::stringstream chatState;
  chatState << std::ifstream(fileBelow(base, "chat-Tester.state")).rdbuf();
  EXPECT_EQ(chatState.str(), R"(fromList [("polls","1")])");
  // Told once a minute per file, not once per write.
  const std::vector<std::string> lines = run.program().outputLines();
  EXPECT_EQ(linesWith(lines, "db exception: "), 0);
  EXPECT_LT(linesWith(lines, "WARNING: cannot write "), kVariables);

  const long rows = pages;
  ASSERT_TRUE(eventually([&] { return count(console, logDb, "SELECT COUNT(*) FROM pageloads") == rows; }));
  run.kill();
  run.start();
  EXPECT_THAT(page("/main.php"), HasSubstr("main page"));
  EXPECT_EQ(storedVariables(console, stateDb), kVariables + 1);
  EXPECT_GE(count(console, logDb, "SELECT COUNT(*) FROM pageloads"), rows);
  EXPECT_EQ(count(console, chatDb, "SELECT COUNT(*) FROM public"), 1);
}

}  // namespace
}  // namespace tarnwick
