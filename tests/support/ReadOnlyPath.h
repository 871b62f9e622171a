// A file or folder made read-only for this process while the object lives.
// As root, whom a mode does not stop, that takes a read-only bind mount of
// the path on itself; where mounting is not allowed (not root), its mode
// (0500) does it instead.
#pragma once

#include <string>

namespace tarnwick::testing {

class ReadOnlyPath {
 public:
  explicit ReadOnlyPath(std::string path);
  ReadOnlyPath(const ReadOnlyPath&) = delete;
  ReadOnlyPath& operator=(const ReadOnlyPath&) = delete;
  // Makes it writable again.
  ~ReadOnlyPath();

  bool readOnly() const { return readOnly_; }
  // Read-only by its mode, not by a mount.
  bool byMode() const { return byMode_; }
  // Why it could not be made read-only (empty when it is).
  const std::string& error() const { return error_; }
  // What the system says to a write: "Read-only file system" or
  // "Permission denied".
  std::string writeRefusal() const;

 private:
  void mount();
  void setMode();

  std::string path_;
  bool bound_ = false;
  bool byMode_ = false;
  unsigned mode_ = 0;  // the mode before
  bool readOnly_ = false;
  std::string error_;
};

}  // namespace tarnwick::testing
