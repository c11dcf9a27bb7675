// The backup program as systemd runs it, cut short by SIGKILL at a step of a restore: the world
// is then the old one or the restored one, whole, and the next run of the job, or the game's own
// start, finishes or rolls back what was cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The files of the server folder, each with its content: what the game would find, so the
// restore's staging aside.
std::map<std::string, std::string> files(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    if (e.path().filename() == ".hearthpanel-restore") {
      it.disable_recursion_pending();
      continue;
    }
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[e.path().lexically_relative(top).string()] = s.str();
  }
  return out;
}

// A server folder and a backup folder, with the game's unit inactive.
struct jobRun {
  TempDir dir;
  FakeSystemctl fake;
  std::string server = dir.Path() + "/server", backups = dir.Path() + "/backups";

  // Runs the program with the arguments; killAt names the step it kills itself at.
  int Run(std::vector<std::string> args, const std::string& killAt = "") {
    Options o{.binary = HEARTHPANEL_BACKUP_TEST_BIN};
    o.args = std::move(args);
    o.env = {{"SERVER_DIR", server}, {"BACKUP_DIR", backups}, {"PATH", fake.PathFirst()}};
    if (!killAt.empty()) o.env["HEARTHPANEL_BACKUP_TEST_KILL_AT"] = killAt;
    Process p(o);
    int status = p.Wait(60s);
    if (status != 0 && killAt.empty()) ADD_FAILURE() << p.Stderr();
    return status;
  }
  std::string Create() {
    Run({"create"});
    for (const auto& e : fs::directory_iterator(backups))
      if (e.path().extension() == ".zst") return e.path().stem().stem().string();
    return "";
  }
};

TEST(BackupJob, ARestoreKilledAtAnyStepEndsWhole) {
  struct row {
    const char* step;
    std::optional<bool> restoredAfterKill;  // the world right after the kill: old (false), restored (true), or a mix
    std::vector<std::string> finish;        // what finishes it
  };
  for (const row& r : std::vector<row>{
           {"extracting", false, {"restore", "NAME"}},
           {"moved", std::nullopt, {"restore", "NAME"}},
           {"moved", std::nullopt, {"recover"}},
           {"swapped", true, {"restore", "NAME"}},
       }) {
    SCOPED_TRACE(std::string(r.step) + " then " + r.finish[0]);
    jobRun job;
    job.dir.Write("server/server.properties", "motd=old\n");
    job.dir.Write("server/world/level.dat", "backed up");
    job.dir.Write("server/world/region/r.0.0.mca", std::string(300000, 'b'));
    job.dir.Write("server/logs/latest.log", "log");
    fs::create_directories(job.backups);
    std::string name = job.Create();
    ASSERT_FALSE(name.empty());
    const auto backedUp = files(job.server);
    job.dir.Write("server/world/level.dat", "griefed");
    job.dir.Write("server/world/new-region", "griefed");
    job.dir.Write("server/server.properties", "motd=griefed\n");
    const auto griefed = files(job.server);

    EXPECT_EQ(job.Run({"restore", name}, r.step), 128 + SIGKILL);
    if (r.restoredAfterKill) {
      EXPECT_EQ(files(job.server), *r.restoredAfterKill ? backedUp : griefed);
    }

    std::vector<std::string> finish = r.finish;
    for (std::string& a : finish)
      if (a == "NAME") a = name;
    EXPECT_EQ(job.Run(finish), 0);
    EXPECT_EQ(files(job.server), backedUp);
    EXPECT_FALSE(fs::exists(job.server + "/.hearthpanel-restore"));
  }
}

}  // namespace
}  // namespace e2e
