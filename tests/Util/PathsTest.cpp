/*
 * Checks how a kind of data and the settings become a folder path, and when that folder is
 * created. directory_path_text only builds the text, while get_directory_path and get_file_path
 * also make the folder, which is why their tests work below a TempDir. Bad kinds and file names
 * must end in a TarnwickException.
 */
#include "Util/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Util/Settings.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(Paths, DirectoryTextsByKindAndBase) {
  const struct {
    // An absent member leaves its setting unset. TARNWICK_DIRECTORY is used as it stands and wins
    // over HOME, which gets "/.tarnwick" added: "rel" with "/home/p" gives rel/logs/.
    std::optional<std::string> directory, home;
    std::string kind, expected;
  } cases[] = {
      {"/data/tw", std::nullopt, "state", "/data/tw/state/"},
      {"/data/tw/", std::nullopt, "sqlite3 log", "/data/tw/logs/raw/"},
      {std::nullopt, "/home/p", "sqlite3 chatlog", "/home/p/.tarnwick/logs/chat/"},
      {"rel", "/home/p", "log", "rel/logs/"},
      {"/b", std::nullopt, "detailed log", "/b/logs/detailed/"},
  };
  for (const auto& c : cases) {
    MapSettings settings;
    if (c.directory) settings.set("TARNWICK_DIRECTORY", *c.directory);
    if (c.home) settings.set("HOME", *c.home);
    EXPECT_EQ(directory_path_text(settings, c.kind), c.expected) << c.kind;
  }
  EXPECT_THROW(base_directory(MapSettings{}), TarnwickException);
  // An empty setting names no folder; it is not taken as the root folder.
  EXPECT_THROW(base_directory(MapSettings({{"TARNWICK_DIRECTORY", ""}})), TarnwickException);
}

TEST(Paths, GetDirectoryPathCreatesWithParents) {
  testing::TempDir tmp;
  const std::string base = tmp.path() + "a/b";  // no trailing "/"
  MapSettings settings({{"TARNWICK_DIRECTORY", base}});
  EXPECT_EQ(get_directory_path(settings, "sqlite3 log"), base + "/logs/raw/");
  EXPECT_TRUE(fs::is_directory(base + "/logs/raw"));
  EXPECT_EQ(get_directory_path(settings, "sqlite3 log"), base + "/logs/raw/");  // existing is fine
  EXPECT_EQ(get_file_path(settings, "state", "character-Hero Name.state.sqlite3"),
            base + "/state/character-Hero Name.state.sqlite3");
  EXPECT_TRUE(fs::is_directory(base + "/state"));
}

TEST(Paths, UnknownKindFailsBeforeCreatingAnything) {
  testing::TempDir tmp;
  MapSettings settings({{"TARNWICK_DIRECTORY", tmp.path() + "base"}});
  try {
    get_directory_path(settings, "logs");
    // FAIL() records the failure and returns without throwing, so the handler below cannot swallow
    // it.
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: Invalid directory path type: logs");
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "base"));
}

TEST(Paths, FileNameGuard) {
  // The last name needs its length given, or the literal would end at the zero byte and read as a
  // plain "a". Dots are refused only as the whole name "." or "..", so "..x" and "x.." pass below.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/etc", std::string("a\0b", 3)}) {
    EXPECT_THROW(checkFileNamePart(bad), TarnwickException) << bad;
  }
  for (const std::string good : {"character-Hero.state.sqlite3", "..x", "a b", "x..", "\xe9"}) {
    EXPECT_EQ(checkFileNamePart(good), good);
  }
  testing::TempDir tmp;
  MapSettings settings({{"TARNWICK_DIRECTORY", tmp.path()}});
  // The guard applies to the whole name, so a slash in its middle is caught despite the harmless
  // prefix.
  EXPECT_THROW(get_file_path(settings, "state", "character-../../x.state.sqlite3"), TarnwickException);
}

}  // namespace
}  // namespace tarnwick
