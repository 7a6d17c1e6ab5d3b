// Replays the SFTP decoder's fuzz corpus (every input that ever found a
// fault) and the recorded sessions through the fuzz target, in every
// version.
#include <dirent.h>

#include <fstream>
#include <iterator>

#include "fuzz/sftp_decoder.cpp"
#include "tests/sftp/SftpTestUtil.h"

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::string(e->d_name) != "record.sh") out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

TEST_F(SftpRegistryTest, FuzzCorpusReplays) {
  std::vector<std::string> files = FilesIn(std::string(KRO_SOURCE_DIR) + "/fuzz/corpus/sftp_decoder");
  const std::vector<std::string> recordings = FilesIn(std::string(KRO_SOURCE_DIR) + "/tests/sftp/recordings");
  files.insert(files.end(), recordings.begin(), recordings.end());
  ASSERT_GE(recordings.size(), 4u);
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (uint32_t v = 2; v <= 6; ++v) {
      SCOPED_TRACE(f + " version " + std::to_string(v));
      EXPECT_EQ(SftpFuzzOneInput(v, data.data(), data.size()), 0);
    }
  }
}

}  // namespace
