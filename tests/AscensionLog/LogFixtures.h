// Helpers for the ascension-log tests: page-load databases, bzip2 and gzip
// data, Base64, and file contents (readFile of the logging fixture).
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Logging/LoggingFixture.h"
#include "Logging/PageLoadLog.h"
#include "Util/Bzip2.h"
#include "Util/Console.h"
#include "Util/Database.h"

namespace tarnwick::testing {

// Opening without append truncates, so a file already at the path is replaced whole; binary mode
// keeps the bytes as given. The directory has to exist beforehand.
inline void putFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that bzip2 cannot shrink, so that they pack into many pieces.
inline std::string noiseBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // A linear congruential step that wraps modulo 2^32, so a seed gives the same bytes on each
    // run. The byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // after very few steps and would pack well.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

inline std::string bzip2Of(std::string_view bytes) {
  std::string out;
  Bzip2Packer packer;
  const ByteSink append = [&](std::string_view piece) { out.append(piece); };
  packer.feed(bytes, append);
  // finish has to follow the last feed: bzip2 holds data back until its block is closed, so the
  // end of the stream arrives only here.
  packer.finish(append);
  return out;
}

inline std::string bunzip2Of(std::string_view bytes) {
  std::string out;
  Bzip2Unpacker unpacker("test data");
  const ByteSink append = [&](std::string_view piece) { out.append(piece); };
  unpacker.feed(bytes, append);
  unpacker.finish(append);
  return out;
}

inline std::string gunzipOf(const std::string& bytes) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only; a zlib or raw
  // deflate stream ends in an error.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int rc = Z_OK;
  // Each round unpacks up to 4096 bytes. A stream cut short cannot loop forever: with no input
  // left inflate makes no progress and returns Z_BUF_ERROR, which ends the loop.
  while (rc == Z_OK) {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Bytes left after the end of the stream count as a failure too. The result is kept before
  // inflateEnd so that zlib's state is released on both paths.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("not one whole gzip stream");
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("not Base64");
  // EVP_DecodeBlock turns each four characters into three bytes and counts padding as zero bytes.
  // "QQ==" decodes to length 3 with two padding signs, which leaves the single byte "A".
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// A page-load database whose one row's page text is the marker.
inline void makePageLoadDb(const std::string& path, const std::string& marker) {
  // A console of its own, so that building a fixture adds no lines to the one a test inspects.
  CapturingConsole console;
  Database db(path);
  exec_db(console, db, kPageloadsTableStatement);
  exec_db(console, db,
          "INSERT INTO pageloads(time, sessionid, requestedurl, retrievedurl, pagetext) VALUES('t', 's', '/a.php', "
          "'/a.php', ?);",
          {marker});
}

// The marker of the page-load database.
inline std::string pageLoadMarker(Database& db) {
  CapturingConsole console;
  const std::vector<DbRow> rows = query_db(console, db, "SELECT pagetext FROM pageloads;");
  // "?" stands for no row, several rows or a null text, so a wrong database fails the caller's
  // comparison instead of crashing it.
  return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "?";
}

}  // namespace tarnwick::testing
