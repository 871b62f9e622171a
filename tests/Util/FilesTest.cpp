/*
 * Checks the file helpers against real files in a fresh temporary directory for each test: writing
 * a buffer to a descriptor, replacing a file by way of a temporary one, copying or unpacking a log
 * into a scratch file, and listing Lua scripts. The tests compare exact bytes and often the
 * directory's whole listing, so that a leftover temporary or side file fails them too. Stale
 * contents are put at the target beforehand wherever replacing or keeping them is the point.
 */
#include "Util/Files.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Binary, so that zero bytes and 0xff come back as stored. A file that cannot be opened reads as
// empty, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file, but not its directory, which must exist; a failure goes
// unreported.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, because a directory is iterated in no particular order. Subdirectories are named but not
// entered.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string bzip2(const std::string& data) {
  // Room for data that does not shrink: one percent and 600 bytes more than the input, so 606
  // bytes for the six of "first,".
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // Goes in as the room available and comes back as the packed size, to which the buffer is then
  // cut.
  unsigned int length = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

// Bytes of every value, long enough to span several read chunks.
std::string sampleBytes() {
  std::string data;
  // As 7 is odd, i * 7 runs through all 256 byte values before repeating, and i / 256 shifts each
  // run by one: byte 0 is 0, byte 256 is 1. A chunk that is lost or repeated therefore shows.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return data;
}

TEST(WriteAllBytes, WritesEveryByteOrTellsWhyNot) {
  testing::TempDir tmp;
  const std::string file = tmp.path() + "out";
  const std::string many = sampleBytes();
  struct Case {
    const char* what;
    std::string path;
    int flags;
    std::string bytes;
    bool whole;
    int error;  // errno after a failure
    size_t written;
  };
  // The order matters: the last case opens without O_CREAT and relies on the file the first ones
  // made.
  const Case cases[] = {
      {"every byte to a file", file, O_WRONLY | O_CREAT | O_TRUNC, many, true, 0, many.size()},
      {"nothing", file, O_WRONLY | O_CREAT | O_TRUNC, "", true, 0, 0},
      {"a full device", "/dev/full", O_WRONLY, "abc", false, ENOSPC, 0},
      {"a descriptor open for reading", file, O_RDONLY, "abc", false, EBADF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(c.path.c_str(), c.flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A count that no case expects, so the function has to set it even when it writes nothing.
    size_t written = 99;
    errno = 0;
    const bool whole = writeAllBytes(fd, c.bytes, written);
    // Kept at once, since close and the checks below may change errno.
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(written, c.written);
    // Reading back is for successes only: /dev/full would supply zero bytes without end. errno in
    // turn means something only after a failure.
    if (c.whole) {
      EXPECT_EQ(readFile(c.path), c.bytes);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(WriteFileViaTemp, ReplacesTargetAndLeavesNoTempFile) {
  testing::TempDir tmp;
  const std::string target = tmp.path() + "chat-Hero.state";
  writeFile(target, "old");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  const std::string contents("new\0\xff", 5);
  writeFileViaTemp(target, tmp.path(), contents);
  EXPECT_EQ(readFile(target), contents);
  // The temporary file goes into the same directory as the target, so one left behind would be
  // listed here.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"chat-Hero.state"});
}

TEST(WriteFileViaTemp, FailureRemovesTempFileAndKeepsTarget) {
  testing::TempDir tmp;
  // The target is a non-empty directory, so the rename fails.
  const std::string target = tmp.path() + "busy";
  fs::create_directory(target);
  writeFile(target + "/inside", "x");
  // Fails only at the last step, when the temporary file already exists and has to be cleaned up.
  EXPECT_THROW(writeFileViaTemp(target, tmp.path(), "data"), std::system_error);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"busy"});
  // Fails earlier: the directory for the temporary file does not exist.
  EXPECT_THROW(writeFileViaTemp(tmp.path() + "t", tmp.path() + "missing", "data"), std::system_error);
}

// The proxy keeps the log of the running ascension open in WAL mode, where
// its rows stand in the write-ahead log until a checkpoint: the copy holds
// them all the same.
TEST(WithLogParseTempFile, CopiesAPlainLogWithWhatItsOpenWriterCommitted) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() + "cache/files");
  const std::string scratch = tmp.path() + "cache/files/temp-logparse-file.sqlite3";
  writeFile(scratch, "stale contents");
  CapturingConsole console;
  // Stays open during the copy, so that the committed row need not have reached the main file yet.
  Database writer(tmp.path() + "log.sqlite3");
  exec_db(console, writer, "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY, pagetext TEXT);");
  const std::string page("page\0\xff", 6);
  exec_db(console, writer, "INSERT INTO pageloads(pagetext) VALUES(?);", {page});

  EXPECT_EQ(withLogParseTempFile(tmp.path() + "log.sqlite3", false, tmp.path()), scratch);
  // Committed after the copy was taken: the scratch file must go on showing one row, not two.
  exec_db(console, writer, "INSERT INTO pageloads(pagetext) VALUES('later');");
  Database copy(scratch, Database::Access::ReadOnly);
  EXPECT_EQ(query_db(console, copy, "SELECT idx, pagetext FROM pageloads;"), (std::vector<DbRow>{{"1", page}}));
  EXPECT_EQ(entries(tmp.path() + "cache/files"), std::vector<std::string>{"temp-logparse-file.sqlite3"});
  // A file that is no database fails and leaves the scratch file.
  writeFile(tmp.path() + "notes.sqlite3", sampleBytes());
  // Not compressed, so the input has to be a readable database; arbitrary bytes are refused.
  EXPECT_THROW(withLogParseTempFile(tmp.path() + "notes.sqlite3", false, tmp.path()), TarnwickException);
  EXPECT_EQ(query_db(console, copy, "SELECT count(*) FROM pageloads;"), (std::vector<DbRow>{{"1"}}));
  EXPECT_EQ(entries(tmp.path() + "cache/files"), std::vector<std::string>{"temp-logparse-file.sqlite3"});

  // A log that nobody has open keeps no side files from the copy: beside it
  // they would keep it from being compressed.
  fs::create_directories(tmp.path() + "old");
  // The temporary connection is closed at the end of this statement, before the directory is
  // listed.
  exec_db(console, *std::make_unique<Database>(tmp.path() + "old/log.sqlite3"), "CREATE TABLE pageloads(idx);");
  ASSERT_EQ(entries(tmp.path() + "old"), std::vector<std::string>{"log.sqlite3"});
  withLogParseTempFile(tmp.path() + "old/log.sqlite3", false, tmp.path());
  EXPECT_EQ(entries(tmp.path() + "old"), std::vector<std::string>{"log.sqlite3"});
}

TEST(WithLogParseTempFile, UnpacksBzip2) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() + "cache/files");
  const std::string scratch = tmp.path() + "cache/files/temp-logparse-file.sqlite3";
  // No database at all: the compressed path hands on whatever bytes it unpacks.
  const std::string data = sampleBytes();
  writeFile(tmp.path() + "log.sqlite3.bz2", bzip2(data));
  writeFile(scratch, "stale contents");

  EXPECT_EQ(withLogParseTempFile(tmp.path() + "log.sqlite3.bz2", true, tmp.path()), scratch);
  EXPECT_EQ(readFile(scratch), data);
  // Two streams one after the other unpack to both contents.
  writeFile(tmp.path() + "two.bz2", bzip2("first,") + bzip2("second"));
  withLogParseTempFile(tmp.path() + "two.bz2", true, tmp.path());
  EXPECT_EQ(readFile(scratch), "first,second");
  EXPECT_EQ(entries(tmp.path() + "cache/files"), std::vector<std::string>{"temp-logparse-file.sqlite3"});
}

TEST(WithLogParseTempFile, DamagedOrMissingInputFailsAndKeepsScratch) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() + "cache/files");
  const std::string scratch = tmp.path() + "cache/files/temp-logparse-file.sqlite3";
  writeFile(scratch, "previous");
  const std::string packed = bzip2(sampleBytes());
  std::string corrupt = packed;
  // The exclusive or changes the byte whatever its value, in the middle of the packed data.
  corrupt[packed.size() / 2] ^= 0x55;
  // Some of these yield good data before the fault shows: "trailing.bz2" holds a complete stream
  // and then bytes that start no other. The scratch file may thus be replaced only once the whole
  // input has proved sound.
  const std::pair<std::string, std::string> damaged[] = {
      {"truncated.bz2", packed.substr(0, packed.size() / 2)},
      {"corrupt.bz2", corrupt},
      {"notbz2.bz2", "plain text"},
      {"empty.bz2", ""},
      {"trailing.bz2", packed + "junk"},
  };
  for (const auto& [name, bytes] : damaged) {
    writeFile(tmp.path() + name, bytes);
    EXPECT_THROW(withLogParseTempFile(tmp.path() + name, true, tmp.path()), TarnwickException) << name;
  }
  // A missing file is reported as a system error, unlike damaged contents.
  EXPECT_THROW(withLogParseTempFile(tmp.path() + "missing", false, tmp.path()), std::system_error);
  // Checked once after all the failures: none of them may have touched the earlier contents.
  EXPECT_EQ(readFile(scratch), "previous");
  EXPECT_EQ(entries(tmp.path() + "cache/files"), std::vector<std::string>{"temp-logparse-file.sqlite3"});
}

TEST(CustomAutoloadScripts, ListsLuaFilesOnly) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "scripts/custom-autoload";
  fs::create_directories(dir);
  // The near misses: a further suffix, a bare "lua" without the dot, and an upper-case ending.
  for (const char* name : {"a.lua", "b.lua", "c.lua.bak", "readme.txt", "lua", "x.LUA"}) writeFile(dir + "/" + name, "");
  auto names = custom_autoload_scripts(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.lua", "b.lua"}));
  // A missing directory is an error, not an empty list.
  EXPECT_THROW(custom_autoload_scripts(tmp.path() + "missing"), std::system_error);
}

}  // namespace
}  // namespace tarnwick
