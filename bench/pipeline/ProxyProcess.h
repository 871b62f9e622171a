// The real bin/tarnwick run for the benchmark: a temp tree laid out as
// installed (bin/tarnwick beside Resources/ with the default scripts and the
// benchmark's printer.lua), started against the benchmark's upstream, and
// what /proc tells about it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace tarnwick::bench {

// printer.lua of the benchmark: puts one box in front of the page's
// content block.
extern const char* const kBoxPrinterScript;

// A fresh directory below /tmp, removed with everything in it on
// destruction unless kept.
class TempTree {
 public:
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();
  // The path of a name inside the tree.
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  void keep() { keep_ = true; }

 private:
  std::string root_;
  bool keep_ = false;
};

// Lays the tree out: bin/tarnwick (a hard link to, or copy of, the program
// built beside this one), Resources/scripts (a copy of the built
// Resources/scripts, then printer.lua of the benchmark), a fresh data-file
// update stamp, and a fake browser opener in fakebin/ that writes the
// address it is given to the file "opened".
void layOutProgramTree(const TempTree& tree);

// Copies a directory's files (recursively) into another, replacing files.
void copyDirectory(const std::string& from, const std::string& to);
void writeTextFile(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// The running program, ended by its pid (SIGKILL) on destruction.
class ProxyProcess {
 public:
  // Starts tree's bin/tarnwick with the settings (added to this process's
  // environment less its TARNWICK_ variables and PATH) and waits up to 60
  // seconds for it to open the browser, which tells its port.
  ProxyProcess(const TempTree& tree, const std::map<std::string, std::string>& settings);
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Ends it with SIGKILL and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// What /proc/<pid> tells.
struct ProcessFigures {
  double cpuSeconds = 0;  // user + system time so far
  long rssKiB = 0;        // resident set
  long threads = 0;
  long descriptors = 0;
};
ProcessFigures processFigures(pid_t pid);

}  // namespace tarnwick::bench
