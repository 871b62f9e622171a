// Data-file downloads against the fake outside hosts: the order, the bytes
// stored, the line per file, and a failure keeping that file's old copy, or
// saying it has none yet, while the run goes on.
#include "HardcodedGameStuff/DataFileDownloads.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Util/UtilTypes.h"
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

// Takes what follows the last slash, so "/faxbot/faxbot.xml" gives "faxbot.xml". The downloads
// store under this same bare name, so no two entries of kPaths may end alike.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the fake serves for a data file unless told otherwise.
std::string defaultBody(const std::string& path) {
  // The name makes each body different, so two files stored under each other's names would be
  // noticed.
  std::string body = "data file " + nameOf(path) + "\n";
  // Every byte value follows, including NUL, CR and LF, so a store that stops at a NUL or
  // translates line ends fails the comparison. The counter is an int because an unsigned char
  // could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  return body;
}

class DataFileDownloadsTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  std::string stored(const std::string& path) const { return readFile(workDir + "cache/files/" + nameOf(path)); }

  DataFilesNotUpdated downloadAll() {
    return downloadAllDataFiles(dataFileSitesFromSettings(settings), networkDataFileFetcher(services), workDir,
                                console);
  }

  // The start of the console line for the i-th file (from 0).
  static std::string lineFor(size_t i) {
    // The index counts from 0 and the printed number from 1: lineFor(0) starts "data file 1 of 22:
    // classskills.txt: ".
    return "data file " + std::to_string(i + 1) + " of 22: " + nameOf(kPaths[i]) + ": ";
  }

  bool tempFilesLeft() const {
    // Throws if cache/files does not exist, so call this after the directory has been made.
    for (const auto& entry : fs::directory_iterator(workDir + "cache/files"))
      if (entry.path().filename().string().rfind("temp-file", 0) == 0) return true;
    return false;
  }
};

TEST_F(DataFileDownloadsTest, FetchesEveryFileInOrderAndStoresItsBytes) {
  EXPECT_EQ(downloadAll(), DataFilesNotUpdated{});
  // Comparing whole vectors checks the order and also that nothing was requested twice or left
  // out.
  EXPECT_EQ(requestedPaths(), kPaths);
  std::vector<std::string> lines;
  for (size_t i = 0; i < kPaths.size(); ++i) lines.push_back(lineFor(i) + "ok");
  EXPECT_EQ(console.lines(), lines);
  for (const std::string& request : hosts.requests()) {
    // The line breaks on both sides make this match the complete header line, not a longer value
    // that merely contains the text.
    EXPECT_NE(request.find("\r\nUser-Agent: tarnwick/3.9-davuzada\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
  }
  for (const std::string& path : kPaths) EXPECT_EQ(stored(path), defaultBody(path)) << path;
}

TEST_F(DataFileDownloadsTest, AFailedDownloadKeepsTheOldCopyOrSaysThereIsNoneAndTheRunGoesOn) {
  // One download failure per case. The reason is matched as a prefix, because texts such as that
  // of a timeout are pinned here no further than "Network error: ".
  struct Case {
    size_t failing;  // index into kPaths
    std::string kind;
    std::string reason;  // the start of the failure's text
    bool hadOldCopy;     // else the file was never downloaded and stays absent
  };
  // The failing positions include the first file (0) and the last (21), so a run that stops at a
  // failure, or mishandles one at either end, is caught.
  const Case cases[] = {
      {0, "404", "Network error: downloading " + hosts.baseUrl() + kPaths[0] + " gave status 404", true},
      {18, "404", "Network error: downloading " + hosts.baseUrl() + kPaths[18] + " gave status 404", false},
      {21, "redirect", "Network error: downloading " + hosts.baseUrl() + kPaths[21] + " gave status 302", true},
      {0, "refuse", "Internal error: doHTTPreq[ErrorReset]", true},
      {16, "slow", "Network error: ", true},
      {16, "silent", "Network error: ", false},
      {19, "huge", "Network error: the answer for " + hosts.baseUrl() + kPaths[19] + " is larger than 64 MiB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Files stored by the previous case would otherwise pass for old copies in a case that expects
    // none.
    fs::remove_all(workDir + "cache/files");
    fs::create_directories(workDir + "cache/files");
    if (c.hadOldCopy)
      for (const std::string& path : kPaths) writeFile(workDir + "cache/files/" + nameOf(path), "old");
    // The clear goes in the same call as the new failure, so that one path fails per case and not
    // those of earlier cases too.
    hosts.control("clear=1&fail=" + kPaths[c.failing] + ":" + c.kind);
    // The host's request list keeps growing over the cases; this count marks where the current
    // run's requests begin.
    const size_t before = hosts.requests().size();
    console.clear();
    const std::vector<std::string> failed{nameOf(kPaths[c.failing])};
    // The failed name must be in the first list if an old copy was kept and in the second if there
    // was none, never in both.
    EXPECT_EQ(downloadAll(), (c.hadOldCopy ? DataFilesNotUpdated{failed, {}} : DataFilesNotUpdated{{}, failed}));
    const std::vector<std::string> paths = requestedPaths();
    // The failing path appears once in its usual place, so a failure is neither retried nor
    // allowed to cut the run short.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), kPaths);
    // The client's own report of a reset connection comes before its line.
    std::vector<std::string> lines;
    for (const std::string& line : console.lines())
      if (line.rfind("data file ", 0) == 0) lines.push_back(line);
    // Must stop the test here if it fails, since the loop below indexes lines by file number.
    ASSERT_EQ(lines.size(), kPaths.size());
    for (size_t i = 0; i < kPaths.size(); ++i) {
      if (i != c.failing) {
        EXPECT_EQ(lines[i], lineFor(i) + "ok");
        EXPECT_EQ(stored(kPaths[i]), defaultBody(kPaths[i])) << kPaths[i];
        continue;
      }
      const std::string what = c.hadOldCopy ? "kept the old copy: " : "no copy yet: ";
      EXPECT_EQ(lines[i].rfind(lineFor(i) + what + c.reason, 0), 0u) << lines[i];
      // Without an old copy the name must stay absent: an empty or partial file would later be
      // taken for a real one.
      EXPECT_EQ(fs::exists(workDir + "cache/files/" + nameOf(kPaths[i])), c.hadOldCopy);
      if (c.hadOldCopy) {
        EXPECT_EQ(stored(kPaths[i]), "old");
      }
    }
    // Checked after every kind of failure, including an answer that is broken off for its size.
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
  // The address ends in a slash, so nothing is left to name the file by, and the failure comes
  // after one fetch.
  EXPECT_EQ(fetches, 1);  // the name is worked out once the body is there
  EXPECT_THROW(downloadDataFile("not a uri", fetch, workDir), InternalConsistencyError);
  // An address that does not parse fails earlier, before the fetcher is called, so the count stays
  // at 1.
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(fs::is_empty(workDir + "cache/files"));
}

}  // namespace
}  // namespace tarnwick
