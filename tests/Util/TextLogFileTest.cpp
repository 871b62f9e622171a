#include "Util/TextLogFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "Util/TempDir.h"

namespace tarnwick {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TextLogFile, AppendsWholeLinesAtOnce) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "timing-log.txt";
  std::ofstream(path) << "earlier\n";
  auto log = TextLogFile::open(path);
  log->writeLine("first");
  EXPECT_EQ(readFile(path), "earlier\nfirst\n");  // visible before close
  log->writeLine(std::string("b\0\xff", 3));
  log.reset();
  EXPECT_EQ(readFile(path), std::string("earlier\nfirst\nb\0\xff\n", 18));
  EXPECT_THROW(TextLogFile::open(tmp.path() + "missing/x.txt"), std::system_error);
}

}  // namespace
}  // namespace tarnwick
