// Data-file downloads against the fake outside hosts: the order, the bytes
// stored, and failures keeping the old file and ending the run.
#include "HardcodedGameStuff/DataFileDownloads.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Brelm/UtilTypes.h"
#include "fakes/OutsideHosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The 22 paths in the order they must be fetched.
const std::vector<std::string> kPaths = {
    "/p/dunmarsh/code/src/data/classskills.txt",   "/p/dunmarsh/code/src/data/concoctions.txt",
    "/p/dunmarsh/code/src/data/equipment.txt",     "/p/dunmarsh/code/src/data/familiars.txt",
    "/p/dunmarsh/code/src/data/foldgroups.txt",    "/p/dunmarsh/code/src/data/fullness.txt",
    "/p/dunmarsh/code/src/data/inebriety.txt",     "/p/dunmarsh/code/src/data/items.txt",
    "/p/dunmarsh/code/src/data/modifiers.txt",     "/p/dunmarsh/code/src/data/monsters.txt",
    "/p/dunmarsh/code/src/data/npcstores.txt",     "/p/dunmarsh/code/src/data/outfits.txt",
    "/p/dunmarsh/code/src/data/spleenhit.txt",     "/p/dunmarsh/code/src/data/statuseffects.txt",
    "/p/dunmarsh/code/src/data/zapgroups.txt",     "/p/dunmarsh/code/src/Dunmarsh.java",
    "/faxbot/faxbot.xml",                          "/scripts/source/67792.user.js",
    "/scripts/source/68727.user.js",               "/brelm/mallprices.json",
    "/brelm/consumable-advgain.json",              "/brelm/zones.json",
};

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the fake serves for a data file unless told otherwise.
std::string defaultBody(const std::string& path) {
  std::string body = "data file " + nameOf(path) + "\n";
  for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  return body;
}

class DataFileDownloadsTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  std::string stored(const std::string& path) const { return readFile(workDir + "cache/files/" + nameOf(path)); }

  void downloadAll() {
    downloadAllDataFiles(dataFileSitesFromSettings(settings), networkDataFileFetcher(services), workDir);
  }

  bool tempFilesLeft() const {
    for (const auto& entry : fs::directory_iterator(workDir + "cache/files"))
      if (entry.path().filename().string().rfind("temp-file", 0) == 0) return true;
    return false;
  }
};

TEST_F(DataFileDownloadsTest, FetchesEveryFileInOrderAndStoresItsBytes) {
  downloadAll();
  EXPECT_EQ(requestedPaths(), kPaths);
  for (const std::string& request : hosts.requests()) {
    EXPECT_NE(request.find("\r\nUser-Agent: tarnwick/3.9-davuzada\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
  }
  for (const std::string& path : kPaths) EXPECT_EQ(stored(path), defaultBody(path)) << path;
}

TEST_F(DataFileDownloadsTest, AFailedDownloadKeepsTheOldFileAndEndsTheRun) {
  struct Case {
    size_t failing;  // index into kPaths
    std::string kind;
    std::string failure;  // part of the failure's text
  };
  const Case cases[] = {
      {0, "404", "gave status 404"},
      {21, "redirect", "gave status 302"},
      {0, "refuse", "doHTTPreq["},
      {16, "slow", "Network error"},
      {19, "huge", "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    for (const std::string& path : kPaths) writeFile(workDir + "cache/files/" + nameOf(path), "old");
    hosts.control("clear=1&fail=" + kPaths[c.failing] + ":" + c.kind);
    const size_t before = hosts.requests().size();
    std::string failure = "no failure";
    try {
      downloadAll();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    const std::vector<std::string> paths = requestedPaths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()),
              std::vector<std::string>(kPaths.begin(), kPaths.begin() + static_cast<long>(c.failing) + 1));
    for (size_t i = 0; i < kPaths.size(); ++i)
      EXPECT_EQ(stored(kPaths[i]), i < c.failing ? defaultBody(kPaths[i]) : "old") << kPaths[i];
    EXPECT_FALSE(tempFilesLeft());
  }
}

TEST_F(DataFileDownloadsTest, AnAddressWithoutAFileNameStoresNothing) {
  int fetches = 0;
  const DataFileFetcher fetch = [&](const Uri&) {
    ++fetches;
    return FetchedFile{200, "body"};
  };
  EXPECT_THROW(downloadDataFile("http://127.0.0.1/brelm/", fetch, workDir), InternalConsistencyError);
  EXPECT_EQ(fetches, 1);  // the name is worked out once the body is there
  EXPECT_THROW(downloadDataFile("not a uri", fetch, workDir), InternalConsistencyError);
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(fs::is_empty(workDir + "cache/files"));
}

}  // namespace
}  // namespace tarnwick
