/*
 * Makes a path read-only by mount or by mode and records what took effect, so that the destructor
 * undoes just that. A failure does not throw but leaves its reason in error_.
 */
#include "support/ReadOnlyPath.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::testing {

ReadOnlyPath::ReadOnlyPath(std::string path) : path_(std::move(path)) {
  if (::geteuid() == 0) mount();
  else setMode();
}

ReadOnlyPath::~ReadOnlyPath() {
  if (bound_) ::umount2(path_.c_str(), MNT_DETACH);
  if (byMode_) ::chmod(path_.c_str(), mode_);
}

void ReadOnlyPath::mount() {
  if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  bound_ = true;
  // The first bind call ignores MS_RDONLY, so this second one sets it. bound_ is already true, so
  // the destructor detaches the mount even when this fails.
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  readOnly_ = true;
}

void ReadOnlyPath::setMode() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0 || ::chmod(path_.c_str(), 0500) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  mode_ = info.st_mode & 07777;
  byMode_ = true;
  readOnly_ = true;
}

std::string ReadOnlyPath::writeRefusal() const { return std::strerror(byMode_ ? EACCES : EROFS); }

}  // namespace tarnwick::testing
