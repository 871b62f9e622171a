#include "Util/TextLogFile.h"

#include <cerrno>
#include <system_error>

#include "Util/Files.h"

namespace tarnwick {

std::unique_ptr<TextLogFile> TextLogFile::open(const std::string& path) {
  // A new log is the player's alone (0600 whatever the umask).
  createPrivateFile(path);
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  return std::make_unique<TextLogFile>(Key(), file, path);
}

TextLogFile::~TextLogFile() { std::fclose(file_); }

void TextLogFile::writeLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fputc('\n', file_) != EOF &&
                  std::fflush(file_) == 0;
  if (!ok) {
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(file_);
    throw std::system_error(err, std::generic_category(), "cannot write to " + path_);
  }
}

}  // namespace tarnwick
