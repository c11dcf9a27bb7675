#pragma once
// A temporary folder for unit tests, removed with everything in it when the value goes away.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hearthpanel_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes a file below the folder, making the folders it needs, and gives its full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::filesystem::path path = std::filesystem::path(dir_) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string Path(const std::string& name = "") const { return (std::filesystem::path(dir_) / name).string(); }

 private:
  std::string dir_;
};

}  // namespace testsupport
