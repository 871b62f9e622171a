// Compressing the page-load logs of finished ascensions with bzip2, verified
// against the plain file before it is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Records/Records.h"
#include "Util/Bzip2.h"

namespace tarnwick {

// The pause after each piece of a paced stream.
inline constexpr std::chrono::microseconds kChunkPause{100000};
// Compressor output comes in pieces of at most this many bytes, and files
// are read back in pieces of at most kReadPieceBytes.
inline constexpr size_t kPackedPieceBytes = 16376;
inline constexpr size_t kReadPieceBytes = 32760;

// Wraps a sink so that every piece handed to it is followed by a pause of
// kChunkPause on the clock: the producer makes its next piece only after
// the pause. Pieces pass whole and in order.
ByteSink throttleChunks(Clock& clock, ByteSink sink);

// Where a pass stands, for tests that stop or disturb it there.
enum class CompressPoint {
  PassLockWanted,  // about to take the process-wide pass lock
  PartWritten,     // the ".bz2.partial" file is written, synced and closed
  Verified,        // it unpacks to the plain file; not yet renamed
  Renamed,         // it is the ".bz2" file; the plain file is still there
  PlainRemoved,    // the plain file is gone
};
using CompressHook = std::function<void(CompressPoint, const std::string& plainPath)>;

struct CompressDeps {
  Console& console;
  Clock& clock;  // the pauses
  const Settings& settings;  // the log directory
  CompressHook hook;  // may be empty
};

// compressOldLogs with its parts handed in. Holds one process-wide lock for
// the whole pass, so two passes never work at the same time (a second one
// waits). For each plain log of the character with a number below
// ascensionNumber, in ascending order (p its path, z = p + ".bz2"):
//  - p with a "-journal" or "-wal" file beside it is opened and closed once,
//    which folds a side file left by an ended process back into p; when the
//    side file stays, another connection still has p open (or p is no
//    database), and p is left alone with an INFO line.
//  - z already there: when it unpacks to exactly p, p is removed ("INFO:
//    compression ok, removing file " + p), which finishes a pass stopped
//    between the rename and the removal; otherwise "Error: " + quoted z +
//    " already exists." and both stay.
//  - Otherwise "INFO: compressing " + p; p is packed into z + ".partial"
//    (paced), which is synced and closed; "INFO: compressed " + p; the
//    partial file is read back (paced), unpacked and compared with p. When
//    they differ: "ERROR: compressed file is different from the original.",
//    the partial file is removed and p stays. When equal, the directory is
//    synced, the partial file renamed to z, the directory synced, "INFO:
//    compression ok, removing file " + p printed, p removed and the
//    directory synced again.
// So z only ever holds a verified copy, and p goes only after z is on disk.
// Any other failure (reading, writing, damaged data in the partial file)
// ends the pass and passes on; the partial file is removed.
void compressOldLogsWith(const CompressDeps& deps, const std::string& characterName, int64_t ascensionNumber);

}  // namespace tarnwick
