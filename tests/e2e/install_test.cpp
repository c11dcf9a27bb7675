// The programs as `cmake --install` lays them out: installed into a temporary prefix, the panel
// started from share/hearthpanel serves the installed page at /ui/.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

std::string fileText(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, since the result is compared with a response
  // body. A file that cannot be opened reads as "", which the caller's ASSERT_FALSE on an empty
  // source catches.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Installed, PanelServesItsPageFromItsWorkingDirectory) {
  TempDir prefix;
  std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" + BUILD_DIR + "' --prefix '" +
                        prefix.Path() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  int port = FreePort();
  Process panel({.binary = prefix.Path() + "/bin/hearthpanel",
                 .env = {{"PORT", std::to_string(port)}},
                 .unset = {"LOG_LEVEL", "BASIC_AUTH_USER", "BASIC_AUTH_PASS"},
                 .cwd = prefix.Path() + "/share/hearthpanel"});
  ASSERT_TRUE(WaitForPort(port));

  for (const std::string file : {"index.html", "panel.js", "panel.css"}) {
    SCOPED_TRACE(file);
    // The expected text comes from the source tree, not the prefix, so a file the install step
    // left out or altered fails here.
    std::string source = fileText(std::string(SOURCE_DIR) + "/etc/static/" + file);
    ASSERT_FALSE(source.empty());
    auto r = Send(port, "GET", file == "index.html" ? "/ui/" : "/ui/" + file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, source);
  }

  // A program that simply died of SIGTERM would give 128 + 15 = 143, so 0 means it handled the
  // signal and exited by itself.
  panel.Signal(SIGTERM);
  EXPECT_EQ(panel.Wait(), 0);
}

}  // namespace
}  // namespace e2e
