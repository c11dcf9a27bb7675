// The panel exactly as shipped, except that it reads the game server's log from the file named
// by HEARTHPANEL_TEST_LOG_PATH, so process-level tests need not touch the host's real log.
#include <cstdlib>

#include "hearthpanel/internal/service/service.hpp"

int main(int argc, char** argv) {
  const char* path = std::getenv("HEARTHPANEL_TEST_LOG_PATH");
  std::string logPath = path ? path : "";
  kit::service::Run(argc, argv, hearthpanel::service::Program, [logPath](kit::config::Config& cfg) {
    return hearthpanel::service::NewWithLogPath(cfg, logPath);
  });
}
