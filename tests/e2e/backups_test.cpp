// The panel's backup routes against a backup folder the backup program filled, with a fake
// systemctl: what the list shows, which units are started, and that a name the list does not
// show never reaches systemctl; every write goes to the panel's activity record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hearthpanel-backup/internal/store/store.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace store = hearthpanel_backup::store;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Backups : ::testing::Test {
  TempDir dir;
  std::string backups = dir.Path() + "/backups";
  std::unique_ptr<TestPanel> panel;
  std::string name;

  void SetUp() override {
    fs::create_directories(backups);
    dir.Write("server/world/level.dat", "a world");
    FakeSystemctl inactive;
    Options o{.binary = HEARTHPANEL_BACKUP_TEST_BIN};
    o.args = {"create"};
    o.env = {{"SERVER_DIR", dir.Path() + "/server"}, {"BACKUP_DIR", backups}, {"PATH", inactive.PathFirst()}};
    Process job(o);
    ASSERT_EQ(job.Wait(60s), 0) << job.Stderr();
    auto [list, err] = store::List(backups);
    ASSERT_EQ(list.size(), 1u);
    name = list[0].Name;
    // The activity record is relative to the panel's working folder.
    panel = std::make_unique<TestPanel>(
        std::map<std::string, std::string>{{"BACKUP_DIR", backups}, {"ACTIVITY_LOG", "activity.log"}});
    ASSERT_TRUE(panel->ready);
    panel->fake.Answer("", 0);
  }
  void TearDown() override { EXPECT_EQ(panel->Stop(), 0); }
  Response send(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send(panel->port, method, target, "", headers);
  }
};

TEST_F(Backups, TheListShowsTheBackupsAndTheLastJob) {
  auto r = send("GET", "/minecraft-backups");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto list = store::List(backups).first;
  EXPECT_NE(r.body.find("\"name\":\"" + name + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"sha256\":\"" + list[0].SHA256 + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"kind\":\"manual\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"job\":{\"job\":\"create\",\"name\":\"" + name + "\",\"state\":\"done\""), std::string::npos)
      << r.body;
}

TEST_F(Backups, WritesStartTheUnitsOnlyWhenNoJobRuns) {
  EXPECT_EQ(send("POST", "/minecraft-backups").status, 202);
  // Until the job shows in the folder it is on its way: no second one.
  EXPECT_EQ(send("POST", "/minecraft-backups").status, 409);
  EXPECT_EQ(send("POST", "/minecraft-backups/" + name + "/restore").status, 409);
  EXPECT_EQ(send("DELETE", "/minecraft-backups/" + name).status, 409);
  auto r = send("GET", "/minecraft-backups");
  EXPECT_NE(r.body.find("\"state\":\"starting\""), std::string::npos) << r.body;
  EXPECT_EQ(panel->fake.Calls(), (std::vector<std::string>{"start --no-block hearthpanel-backup.service"}));
}

TEST_F(Backups, AJobHoldingTheLockIsRunning) {
  auto [lock, err] = store::Lock::Take(backups);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(send("POST", "/minecraft-backups").status, 409);
  EXPECT_EQ(send("POST", "/minecraft-backups/" + name + "/restore").status, 409);
  EXPECT_TRUE(panel->fake.Calls().empty());
}

TEST_F(Backups, RestoreAndDeleteNameTheirBackup) {
  EXPECT_EQ(send("POST", "/minecraft-backups/" + name + "/restore").status, 202);
  // The restore shows in the folder as it would: the panel takes a new one again.
  store::Status s{"restore", name, "done", "", 0, 0, 1, 1, 2, ""};
  std::ofstream(backups + "/.job.json") << store::StatusJSON(s);
  auto r = send("DELETE", "/minecraft-backups/" + name);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(panel->fake.Calls(), (std::vector<std::string>{"start --no-block hearthpanel-restore@" + name + ".service",
                                                            "start hearthpanel-delete@" + name + ".service"}));

  // Both writes are in the one activity record, in its file and as the page reads it.
  std::istringstream recorded(readFile(panel->work.Path() + "/activity.log"));
  std::vector<std::string> records;
  for (std::string line; std::getline(recorded, line);) records.push_back(line);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(JSONMember(records[0], "action"), "restore");
  EXPECT_EQ(JSONMember(records[0], "argument"), name);
  EXPECT_EQ(JSONMember(records[0], "outcome"), "started");
  EXPECT_EQ(JSONMember(records[1], "action"), "delete-backup");
  EXPECT_EQ(JSONMember(records[1], "outcome"), "done");
  EXPECT_EQ(JSONMember(records[1], "client"), "127.0.0.1");
  auto shown = send("GET", "/minecraft-activity");
  EXPECT_EQ(shown.status, 200);
  const auto restore = shown.body.find("\"action\":\"restore\"");
  ASSERT_NE(restore, std::string::npos) << shown.body;
  EXPECT_LT(shown.body.find("\"action\":\"delete-backup\""), restore) << shown.body;
}

TEST_F(Backups, ANameTheListDoesNotShowIsNotFound) {
  for (const std::string& n : {std::string("20200101T000000Z_manual"), std::string("nope"), std::string("..%2F..%2Fetc"),
                               std::string("%2e%2e"), name + ".tar.zst", name + "%00", std::string("-a")}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(send("GET", "/minecraft-backups/" + n).status, 404);
    EXPECT_EQ(send("DELETE", "/minecraft-backups/" + n).status, 404);
    EXPECT_EQ(send("POST", "/minecraft-backups/" + n + "/restore").status, 404);
  }
  EXPECT_TRUE(panel->fake.Calls().empty());
  EXPECT_EQ(send("PUT", "/minecraft-backups/" + name).status, 405);
  EXPECT_EQ(send("POST", "/minecraft-backups", {{"Origin", "http://elsewhere.example"}}).status, 403);
}

TEST_F(Backups, ADownloadIsTheArchive) {
  const std::string archive = readFile(backups + "/" + store::ArchiveFile(name));
  auto r = send("GET", "/minecraft-backups/" + name);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, archive);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + store::ArchiveFile(name) + "\"");
  EXPECT_EQ(r.Header("Content-Type"), "application/zstd");
  auto part = send("GET", "/minecraft-backups/" + name, {{"Range", "bytes=4-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, archive.substr(4, 6));
}

}  // namespace
}  // namespace e2e
