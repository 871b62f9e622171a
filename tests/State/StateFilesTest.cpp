// Named state files in the "state" directory, and the per-character file
// names.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "State/StateStore.h"
#include "State/StateTestSupport.h"
#include "Util/Clock.h"
#include "Util/Files.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::failureOrNone;

// Exercises the named state files under a temporary base directory: writing, reading and updating
// one, and building the names for a character. Tests either go through writeStateFile and read the
// result back, or plant text with writeRaw to see what the reader accepts. A missing file reads as
// an empty set, but a file that is damaged or cannot be read is a failure. Names are checked both
// where they are built from a character and where a file is opened.
class StateFilesTest : public ::testing::Test {
 protected:
  // Stands first because settings and stateDir are initialized from its path, and members are
  // initialized in the order of declaration.
  testing::TempDir tmp;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 0)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path() + "base/"}}};
  Services services{console, clock, settings};
  std::string stateDir = tmp.path() + "base/state/";

  void writeRaw(const std::string& name, const std::string& text) {
    // An output stream does not create directories, and a test may plant a file before anything
    // else has made this one.
    std::filesystem::create_directories(stateDir);
    std::ofstream(stateDir + name, std::ios::binary) << text;
  }
  // Every file below the temp directory.
  std::vector<std::string> allFiles() const {
    std::vector<std::string> files;
    // Walks from the temp directory, not from stateDir, so a file written outside the state
    // directory is noticed as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order, and the lists are compared as a whole.
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(StateFilesTest, SetsComeBackByteForByte) {
  std::string allHighBytes;
  for (int b = 128; b < 256; ++b) allHighBytes.push_back(static_cast<char>(b));
  struct Case {
    StateSet set;
    std::string text;  // the file's text; empty: not checked
  };
  // The byte 0xC8 prints as \200, and a digit right after it needs the empty escape \& between
  // them, or the text would read back as character 2005. The C++ literal is split for the same
  // reason, as \xc85 would be one escape. The NUL value gives its length, 8, to keep what follows
  // the NUL.
  const Case cases[] = {
      {{}, "fromList []"},
      {{{"k", "line\nfeed\ttab \"quote\" back\\slash"}}, R"(fromList [("k","line\nfeed\ttab \"quote\" back\\slash")])"},
      {{{"k", "\xc8"
              "5"}},
       R"(fromList [("k","\200\&5")])"},
      {{{"b", "2"}, {"a", "1"}, {allHighBytes, std::string("nul\0byte", 8)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeStateFile(services, "chat-Hero.state", c.set);
    if (!c.text.empty()) {
      EXPECT_EQ(readFileBytes(stateDir + "chat-Hero.state"), c.text);
    }
    EXPECT_EQ(readStateFile(services, "chat-Hero.state"), c.set);
  }
  EXPECT_THAT(console.lines(), IsEmpty());
}

TEST_F(StateFilesTest, ReadingTakesOnePrintedSet) {
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    std::string outcome;              // the printed set read, or the failure
  };
  // Spaces between tokens and one final newline are accepted, a second newline is not. Of two
  // equal names the last counts, so "a" ends as "2". An empty file is a failure, unlike a missing
  // one.
  const Case cases[] = {
      {std::nullopt, "fromList []"},
      {"fromList []", "fromList []"},
      {"fromList []\n", "fromList []"},
      {" fromList [ ( \"a\" , \"1\" ) ,(\"a\",\"2\")]\n", R"(fromList [("a","2")])"},
      {"fromList []\n\n", "consistency: the state file s.state does not hold one printed set"},
      {"fromList [] x", "consistency: the state file s.state does not hold one printed set"},
      {"", "consistency: the state file s.state does not hold one printed set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    std::filesystem::remove(stateDir + "s.state");
    if (c.text) writeRaw("s.state", *c.text);
    console.clear();
    StateSet read;
    const std::string failure = failureOrNone([&] { read = readStateFile(services, "s.state"); });
    EXPECT_EQ(failure == "no failure" ? printValue(read) : failure, c.outcome);
    if (!c.text) {
      EXPECT_THAT(console.lines(), ElementsAre("State file s.state does not already exist."));
    }
  }
  // A directory in place of the file is a failure, not an empty set.
  std::filesystem::create_directories(stateDir + "dir.state");
  EXPECT_THROW(readStateFile(services, "dir.state"), std::system_error);
}

TEST_F(StateFilesTest, NamesThatLeaveTheDirectoryAreRefused) {
  writeStateFile(services, "chat-Hero.state", {{"k", "v"}});
  const std::vector<std::string> before = allFiles();
  // The explicit length keeps the NUL and the "b" after it, which a plain literal would lose.
  const std::string nul("a\0b", 3);
  for (const std::string& character : {std::string("../Hero"), std::string("a/b"), std::string(".."),
                                       std::string("."), nul, std::string("")}) {
    SCOPED_TRACE(character);
    // what() is a C string: a name with NUL shows up to the NUL.
    const std::string refused = ("Internal error: Invalid file name: " + character).c_str();
    EXPECT_EQ(failureOrNone([&] { chatStateFileName(character); }), refused);
    EXPECT_EQ(failureOrNone([&] { stateDatabaseFileName(character); }), refused);
  }
  // These names go straight to the file functions, past the name builders, so each of the three
  // has to refuse them itself.
  for (const std::string& file : {std::string("chat-../Hero.state"), std::string(".."), std::string("../x.state"),
                                  std::string("chat-Hero.state/x"), "chat-" + nul + ".state"}) {
    SCOPED_TRACE(file);
    const std::string refused = "Internal error: Invalid file name: ";
    EXPECT_THAT(failureOrNone([&] { writeStateFile(services, file, {{"k", "v"}}); }), ::testing::StartsWith(refused));
    EXPECT_THAT(failureOrNone([&] { readStateFile(services, file); }), ::testing::StartsWith(refused));
    EXPECT_THAT(failureOrNone([&] { updateStateFile(services, file, [](StateSet s) { return s; }); }),
                ::testing::StartsWith(refused));
  }
  // The refused calls have neither added nor removed a file, inside or outside the state
  // directory.
  EXPECT_EQ(allFiles(), before);
  EXPECT_EQ(chatStateFileName("Hero Name"), "chat-Hero Name.state");
  EXPECT_EQ(stateDatabaseFileName("Hero Name"), "character-Hero Name.state.sqlite3");
}

TEST_F(StateFilesTest, AnUpdateThatFailsLeavesTheFile) {
  writeStateFile(services, "chat-Hero.state", {{"k", "1"}});
  EXPECT_EQ(failureOrNone([&] {
              updateStateFile(services, "chat-Hero.state", [](StateSet) -> StateSet { throw LuaError("no"); });
            }),
            "Lua error: no");
  // Adds to the set read from the file; "k" is still "1" at the end, so the update that threw had
  // written nothing.
  updateStateFile(services, "chat-Hero.state", [](StateSet s) {
    s["n"] = "2";
    return s;
  });
  EXPECT_EQ(readStateFile(services, "chat-Hero.state"), (StateSet{{"k", "1"}, {"n", "2"}}));
}

}  // namespace
}  // namespace tarnwick
