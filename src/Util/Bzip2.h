// Streaming bzip2 (libbz2): packing with block size 9 and the default work
// factor, and unpacking with the normal (not the small-memory) decompressor.
// Both hand their output to a sink piece by piece, so memory stays bounded
// by the buffer sizes, whatever the size of the data.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Receives output pieces in order; pieces are never empty.
using ByteSink = std::function<void(std::string_view)>;

// Packs one bzip2 stream. Output pieces are at most pieceSize bytes.
class Bzip2Packer {
 public:
  explicit Bzip2Packer(size_t pieceSize = 1 << 16);
  Bzip2Packer(const Bzip2Packer&) = delete;
  Bzip2Packer& operator=(const Bzip2Packer&) = delete;
  ~Bzip2Packer();

  void feed(std::string_view input, const ByteSink& sink);
  // Ends the stream; no feed after it.
  void finish(const ByteSink& sink);

 private:
  void run(int action, const ByteSink& sink);

  bz_stream stream_{};
  std::string buffer_;
  bool active_ = false;
};

// Unpacks bzip2 data; concatenated streams are accepted. Damaged or
// truncated data fails with InternalError "Damaged bzip2 data in " + the
// source name given.
class Bzip2Unpacker {
 public:
  explicit Bzip2Unpacker(std::string sourceName);
  Bzip2Unpacker(const Bzip2Unpacker&) = delete;
  Bzip2Unpacker& operator=(const Bzip2Unpacker&) = delete;
  ~Bzip2Unpacker();

  void feed(std::string_view input, const ByteSink& sink);
  // The data must end here, at the end of a stream.
  void finish(const ByteSink& sink);

 private:
  void init();
  void endStream();
  [[noreturn]] void damaged() const;

  std::string source_;
  bz_stream stream_{};
  bool active_ = false;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace tarnwick
