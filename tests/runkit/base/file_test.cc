// Whole-file reads: every byte comes back, and failures read like the operating system's.
#include "runkit/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace runkit {
namespace {

// Gives each test a new directory of its own. Files made through Write are recorded in files_ and
// unlinked first in TearDown, because rmdir removes only an empty directory.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/readfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* fp = std::fopen(path.c_str(), "wb");
    // ASSERT_NE can't be used here, as it returns without a value and this function returns a
    // string. A failed open is recorded and the path is returned without entering files_.
    EXPECT_NE(fp, nullptr);
    if (fp == nullptr) return path;
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), fp), content.size());
    std::fclose(fp);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ReadFileTest, ReturnsEveryByte) {
  std::string big(100'000, 'x');  // more than one read's worth
  // 97 and 256 share no factor, so the 1031 writes put every byte value into the text. The
  // changing marks also reveal a chunk that was lost, repeated or swapped.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char(i % 256);
  struct Case {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"token", "eyJhbGciOi.payload.sig\n"},  // the final newline stays
      {"binary", std::string("\0\r\n\xff", 4)},
      {"big", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadFile(Write(c.name, c.content));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.content);
  }
}

// A directory can be opened for reading and only the read itself fails, so its message starts with
// "read" where the absent paths start with "open".
TEST_F(ReadFileTest, FailuresNameTheStepAndThePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_ + "/absent", "open " + dir_ + "/absent: no such file or directory"},
      {dir_ + "/absent/x", "open " + dir_ + "/absent/x: no such file or directory"},
      {dir_, "read " + dir_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(ReadFileTest, AFileThatCannotBeOpenedForReading) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = Write("locked", "secret");
  // Mode 0200 leaves the owner write access only. TearDown can still unlink the file, since that
  // needs rights on the directory and not on the file.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  Result<std::string> got = ReadFile(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + path + ": permission denied");
}

}  // namespace
}  // namespace runkit
