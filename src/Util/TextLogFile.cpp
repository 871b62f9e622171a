/*
 * Appends whole lines to a log through one descriptor that the object owns until its destructor
 * closes it; writeLine builds its line and hands it to writeAll, whose mutex keeps the lines of
 * different threads from mixing.
 */
#include "Util/TextLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Util/Files.h"

namespace tarnwick {

std::unique_ptr<TextLogFile> TextLogFile::open(const std::string& path) {
  // A new log is the player's alone (0600 whatever the umask).
  createPrivateFile(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  return std::make_unique<TextLogFile>(Key(), fd, path);
}

TextLogFile::~TextLogFile() { ::close(fd_); }

void TextLogFile::writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  // Needed only for the call: a failure reaches writeLine's caller as the exception, without the
  // count.
  size_t written = 0;
  writeAll(line, written);
}

void TextLogFile::writeAll(std::string_view bytes, size_t& written) {
  std::lock_guard lock(mutex_);
  if (!writeAllBytes(fd_, bytes, written)) throwErrno("cannot write to " + path_);
}

}  // namespace tarnwick
