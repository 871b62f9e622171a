/*
 * Turns the site bases into a fixed list of addresses, fetches them one after another and stores
 * the bodies under cache/files/. An address passes through the fetcher handed in by the caller,
 * then a status check, and its body is written under the address's last path part. These steps
 * report trouble by throwing; the full download catches that per file and sorts the file's name
 * into one of two result lists. Between runs the files on disk are the only state.
 */
#include "HardcodedGameStuff/DataFileDownloads.h"

#include <filesystem>

#include "Brelm/Http/ApiStatus.h"
#include "Util/Console.h"
#include "Util/FailureText.h"
#include "Util/Files.h"
#include "Util/Identification.h"
#include "Util/Mask.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"
#include "Util/Regex.h"
#include "Util/Sites.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The stored name of an address: the text after its last "/".
std::string localName(const std::string& address) {
  const std::vector<MatchGroups> matches = match_groups(".*/([^/]+)$", address);
  if (matches.size() != 1 || matches[0].size() != 1)
    throw InternalConsistencyError("no file name at the end of the data-file address " + quoteText(address));
  return checkFileNamePart(matches[0][0]);
}

}  // namespace

DataFileSites dataFileSitesFromSettings(const Settings& settings) {
  return DataFileSites{siteBase(settings, kMakerSite), siteBase(settings, kUserScriptSite),
                       siteBase(settings, kFaxbotSite), siteBase(settings, kDataRepositorySite)};
}

std::vector<std::string> dataFileAddresses(const DataFileSites& sites) {
  std::vector<std::string> addresses;
  for (std::string_view name : kRepositoryDataFiles)
    addresses.push_back(sites.repository + std::string(kRepositoryDataDirectory) + std::string(name));
  addresses.push_back(sites.repository + std::string(kRepositoryMainSourcePath));
  addresses.push_back(sites.faxbot + "/faxbot/faxbot.xml");
  addresses.push_back(sites.userScripts + "/scripts/source/67792.user.js");
  addresses.push_back(sites.userScripts + "/scripts/source/68727.user.js");
  addresses.push_back(sites.maker + "/brelm/mallprices.json");
  addresses.push_back(sites.maker + "/brelm/consumable-advgain.json");
  addresses.push_back(sites.maker + "/brelm/zones.json");
  return addresses;
}

DataFileFetcher networkDataFileFetcher(const Services& services) {
  // The fetcher keeps its own copy of the Services value, so it may be called after this
  // function's argument is gone.
  return [services](const Uri& uri) {
    Answer answer = simpleHTTPgetAnswer(program_user_agent(), uri, services);
    // Measured on the complete body, before anything is stored. The shift by 20 turns bytes into
    // MiB for the message: 67108864 gives 64.
    if (answer.body.size() > kMaxDataFileBytes)
      throw NetworkError("the answer for " + shownUri(uri) + " is larger than " +
                         std::to_string(kMaxDataFileBytes >> 20) + " MiB");
    return FetchedFile{answer.code, std::move(answer.body)};
  };
}

void downloadDataFile(const std::string& address, const DataFileFetcher& fetch, const std::string& workingDirectory) {
  const std::optional<Uri> uri = parseAbsoluteUri(address);
  if (!uri) throw InternalConsistencyError("the data-file address " + quoteText(address) + " is not a URI");
  const FetchedFile fetched = fetch(*uri);
  // Checked before the write, so the body of an error answer cannot replace a good earlier copy.
  if (fetched.status < 200 || fetched.status > 299)
    throw NetworkError("downloading " + shownUri(*uri) + " gave status " + std::to_string(fetched.status));
  const std::string directory = workingDirectory + "cache/files/";
  writeFileViaTemp(directory + localName(address), directory, fetched.body);
}

DataFilesNotUpdated downloadAllDataFiles(const DataFileSites& sites, const DataFileFetcher& fetch,
                                         const std::string& workingDirectory, Console& console) {
  const std::vector<std::string> addresses = dataFileAddresses(sites);
  DataFilesNotUpdated failed;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    // Cut by hand because localName can throw and this line lies outside the try. An address
    // ending in "/" gives an empty name here, which the copy check below tests for.
    const std::string name = address.substr(address.rfind('/') + 1);
    const std::string line =
        "data file " + std::to_string(i + 1) + " of " + std::to_string(addresses.size()) + ": " + name + ": ";
    try {
      downloadDataFile(address, fetch, workingDirectory);
      console.printLine(line + "ok");
    } catch (...) {
      // A failed download leaves the stored file as it was, so what is
      // there now is the earlier copy, if any.
      std::error_code ignored;
      // The error_code overload keeps a failing check from throwing out of this handler and ending
      // the whole run; such a file counts as having no copy.
      const bool hasCopy = !name.empty() && std::filesystem::is_regular_file(
                                                workingDirectory + "cache/files/" + name, ignored);
      console.printLine(line + (hasCopy ? "kept the old copy: " : "no copy yet: ") +
                        failureText(std::current_exception()));
      (hasCopy ? failed.keptOldCopy : failed.noCopyYet).push_back(name);
    }
  }
  return failed;
}

}  // namespace tarnwick
