// The game's reference data files: the table of the 22 downloads, fetching
// one file and storing it under cache/files/, and the full download in its
// fixed order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Records.h"
#include "Util/Uri.h"

namespace tarnwick {

// The client's main source file within the data repository (kDataRepositorySite).
inline constexpr std::string_view kRepositoryMainSourcePath = "/p/dunmarsh/code/src/Dunmarsh.java";
// The repository's data directory; each of kRepositoryDataFiles lies in it.
inline constexpr std::string_view kRepositoryDataDirectory = "/p/dunmarsh/code/src/data/";
inline constexpr std::string_view kRepositoryDataFiles[] = {
    "classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt",   "foldgroups.txt",
    "fullness.txt",    "inebriety.txt",   "items.txt",     "modifiers.txt",   "monsters.txt",
    "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"};

// A download is refused when its body is larger than this.
inline constexpr size_t kMaxDataFileBytes = size_t{64} << 20;

// The base addresses (scheme and host, no trailing "/") of the four sources.
struct DataFileSites {
  std::string maker;        // kMakerSite
  std::string userScripts;  // kUserScriptSite
  std::string faxbot;       // kFaxbotSite
  std::string repository;   // kDataRepositorySite
};

// The four site settings (or their defaults).
DataFileSites dataFileSitesFromSettings(const Settings& settings);

// The 22 addresses in download order: the fifteen repository data files in
// list order, then the main source file, "/faxbot/faxbot.xml",
// "/scripts/source/67792.user.js", "/scripts/source/68727.user.js",
// "/brelm/mallprices.json", "/brelm/consumable-advgain.json",
// "/brelm/zones.json".
std::vector<std::string> dataFileAddresses(const DataFileSites& sites);

// One fetched answer: the status code and the body bytes.
struct FetchedFile {
  int status = 0;
  std::string body;
};

// Makes one GET for an absolute URI and gives back the answer whatever its
// status; failures to connect or to read the answer pass on.
using DataFileFetcher = std::function<FetchedFile(const Uri&)>;

// The network fetcher: a GET with User-Agent program_user_agent() and no
// cookie, under the network time limits of the settings (no redirect is
// followed). A body over kMaxDataFileBytes fails with NetworkError.
DataFileFetcher networkDataFileFetcher(const Services& services);

// Fetches the address and stores the body, byte for byte, as
// workingDirectory + "cache/files/" + the text after its last "/", through a
// temporary file in that directory that is renamed onto it. An answer whose
// status is not 2xx fails with NetworkError and stores nothing, so the
// previous file stays; so does any other failure (no temporary file is left).
// An address that is not a URI, or whose text after the last "/" is empty,
// fails an internal consistency check.
void downloadDataFile(const std::string& address, const DataFileFetcher& fetch, const std::string& workingDirectory);

// The files a full download could not bring, by name in download order:
// those that kept their previous copy, and those that have none.
struct DataFilesNotUpdated {
  std::vector<std::string> keptOldCopy;
  std::vector<std::string> noCopyYet;
  bool empty() const { return keptOldCopy.empty() && noCopyYet.empty(); }
  bool operator==(const DataFilesNotUpdated&) const = default;
};

// Downloads every address of dataFileAddresses in order, one after another,
// and prints one line for each as it finishes: "data file <i> of <n>:
// <name>: ok", or when it fails "data file <i> of <n>: <name>: kept the old
// copy: " + the failure's text, or "...: no copy yet: " + the failure's text
// when cache/files/ holds no earlier copy of it. A file that fails keeps its
// previous copy (or stays absent) and the run goes on with the next, so one
// dead source costs only its own files.
DataFilesNotUpdated downloadAllDataFiles(const DataFileSites& sites, const DataFileFetcher& fetch,
                                         const std::string& workingDirectory, Console& console);

}  // namespace tarnwick
