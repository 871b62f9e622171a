/*
 * Drives libbz2 step by step: each call offers it input and one empty output buffer, and what it
 * wrote there goes to the sink before the buffer is used again. Callers feed pieces in order and
 * then call finish, since the library may hold output back until then. In both classes active_
 * tells whether the library's state is allocated, so that each started stream is released once, at
 * its end or in the destructor.
 */
#include "Util/Bzip2.h"

#include <algorithm>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// libbz2 counts input in unsigned ints; feed it at most this much at once.
constexpr size_t kMaxInputStep = size_t{1} << 30;

void emit(const ByteSink& sink, const std::string& buffer, unsigned int availOut) {
  const size_t produced = buffer.size() - availOut;
  if (produced > 0) sink(std::string_view(buffer.data(), produced));
}

}  // namespace

Bzip2Packer::Bzip2Packer(size_t pieceSize) : buffer_(pieceSize, '\0') {
  if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK) throw InternalError("Cannot start bzip2 compression");
  active_ = true;
}

Bzip2Packer::~Bzip2Packer() {
  if (active_) BZ2_bzCompressEnd(&stream_);
}

void Bzip2Packer::run(int action, const ByteSink& sink) {
  stream_.next_out = buffer_.data();
  stream_.avail_out = static_cast<unsigned int>(buffer_.size());
  const int rc = BZ2_bzCompress(&stream_, action);
  // BZ_FINISH_OK means that output is still pending, so finish calls again; BZ_STREAM_END is what
  // ends its loop.
  const bool ok = action == BZ_RUN ? rc == BZ_RUN_OK : rc == BZ_FINISH_OK || rc == BZ_STREAM_END;
  if (!ok) throw InternalError("bzip2 compression failed (" + std::to_string(rc) + ")");
  emit(sink, buffer_, stream_.avail_out);
  if (rc == BZ_STREAM_END) {
    BZ2_bzCompressEnd(&stream_);
    active_ = false;
  }
}

void Bzip2Packer::feed(std::string_view input, const ByteSink& sink) {
  if (!active_) throw InternalConsistencyError("bzip2 input after the end of the stream");
  while (!input.empty()) {
    stream_.next_in = const_cast<char*>(input.data());
    stream_.avail_in = static_cast<unsigned int>(std::min(input.size(), kMaxInputStep));
    const unsigned int offered = stream_.avail_in;
    run(BZ_RUN, sink);
    // avail_in now counts what libbz2 left unread: with 100 bytes offered and 30 left, 70 are
    // dropped here and the rest is offered again.
    input.remove_prefix(offered - stream_.avail_in);
  }
}

void Bzip2Packer::finish(const ByteSink& sink) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  while (active_) run(BZ_FINISH, sink);
}

Bzip2Unpacker::Bzip2Unpacker(std::string sourceName) : source_(std::move(sourceName)), buffer_(1 << 16, '\0') {
  init();
}

Bzip2Unpacker::~Bzip2Unpacker() {
  if (active_) BZ2_bzDecompressEnd(&stream_);
}

void Bzip2Unpacker::init() {
  stream_ = bz_stream{};
  if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw InternalError("Cannot start bzip2 decompression");
  active_ = true;
  ended_ = false;
}

void Bzip2Unpacker::endStream() {
  BZ2_bzDecompressEnd(&stream_);
  active_ = false;
  ended_ = true;
}

void Bzip2Unpacker::damaged() const { throw InternalError("Damaged bzip2 data in " + source_); }

void Bzip2Unpacker::feed(std::string_view input, const ByteSink& sink) {
  while (!input.empty()) {
    // The previous stream has ended but input remains, so a concatenated one starts here. Waiting
    // for actual bytes lets data that stops exactly at a stream's end pass finish.
    if (!active_) init();
    stream_.next_in = const_cast<char*>(input.data());
    stream_.avail_in = static_cast<unsigned int>(std::min(input.size(), kMaxInputStep));
    const unsigned int offered = stream_.avail_in;
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<unsigned int>(buffer_.size());
    const int rc = BZ2_bzDecompress(&stream_);
    if (rc != BZ_OK && rc != BZ_STREAM_END) damaged();
    input.remove_prefix(offered - stream_.avail_in);
    emit(sink, buffer_, stream_.avail_out);
    if (rc == BZ_STREAM_END) endStream();
  }
}

void Bzip2Unpacker::finish(const ByteSink& sink) {
  // Drain output held back after the last input.
  while (active_) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<unsigned int>(buffer_.size());
    const int rc = BZ2_bzDecompress(&stream_);
    if (rc != BZ_OK && rc != BZ_STREAM_END) damaged();
    // With no input left, a call that yields nothing cannot get further, so the check below fails
    // instead of looping forever. Data of no bytes at all fails there too, as the constructor has
    // already started a stream.
    const size_t produced = buffer_.size() - stream_.avail_out;
    emit(sink, buffer_, stream_.avail_out);
    if (rc == BZ_STREAM_END) endStream();
    else if (produced == 0) damaged();  // the data ends inside a stream
  }
  if (!ended_) damaged();
}

}  // namespace tarnwick
