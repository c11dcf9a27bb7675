#include "hearthpanel-backup/internal/job/job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "hearthpanel-backup/internal/swap/swap.hpp"
#include "hearthpanel/internal/rcon/rcon.hpp"
#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "internal/log/log.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel_backup::job {
namespace {

namespace fs = std::filesystem;

// Every file below top with its content, or for a long one its size and a digest of it.
std::map<std::string, std::string> files(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string content = s.str();
    if (content.size() > 64) content = std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content));
    out[e.path().lexically_relative(top).string()] = content;
  }
  return out;
}

std::string random(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = char(gen());
  return out;
}

// A game whose unit state the test sets and which counts what the job asks of it; with a console,
// a fake RCON that records the commands.
struct fakeGame {
  std::string state = "inactive";
  std::vector<std::string> calls;  // "stop", "start"
  std::unique_ptr<hearthpanel::rcon::rcontest::FakeServer> rcon;
  std::unique_ptr<hearthpanel::rcon::Client> client;

  void WithConsole() {
    rcon = std::make_unique<hearthpanel::rcon::rcontest::FakeServer>("secret");
    client = std::make_unique<hearthpanel::rcon::Client>("127.0.0.1", rcon->Port(), "secret");
  }
  Game Make() {
    Game g;
    g.State = [this] { return std::pair<std::string, kit::Err>{state, nullptr}; };
    g.Stop = [this] {
      calls.push_back("stop");
      state = "inactive";
      return kit::Err();
    };
    g.Start = [this] {
      calls.push_back("start");
      return kit::Err();
    };
    g.Command = [this](std::string_view command) -> std::pair<std::string, kit::Err> {
      if (!client) return {"", ErrConsoleOff};
      return client->Run(command, kit::await::Clock::now() + std::chrono::seconds(10));
    };
    return g;
  }
  std::vector<std::string> Commands() const { return rcon ? rcon->Commands() : std::vector<std::string>{}; }
};

// A server folder, a backup folder and the job's context over a fake game.
struct fixture {
  testsupport::TempDir dir;
  std::shared_ptr<kit::log::Logger> logger = [] {
    kit::log::LoggingProfile p = kit::log::NewProductionConfig();
    p.OutputPaths = {"/dev/null"};
    return p.Build().first;
  }();
  fakeGame game;
  bool stop = false;
  Hooks hooks;
  Settings settings{dir.Path("server"), dir.Path("backups"), 10, std::nullopt};

  void Make() {
    fs::create_directories(settings.BackupDir);
    dir.Write("server/server.properties", "enable-rcon=true\n");
    dir.Write("server/world/region/r.0.0.mca", random(20000));
    dir.Write("server/logs/latest.log", "the log");
  }
  Context ctx() { return {settings, *logger, game.Make(), [this] { return stop; }, hooks}; }
  std::vector<store::Backup> backups() { return store::List(settings.BackupDir).first; }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(settings.BackupDir)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".partial")) out.push_back(n);
    }
    return out;
  }
  std::optional<store::Status> status() { return store::ReadStatus(settings.BackupDir); }
};

struct Job : ::testing::Test, fixture {
  void SetUp() override { Make(); }
};

TEST_F(Job, ARunningGameHoldsItsSavingForTheArchive) {
  game.state = "active";
  game.WithConsole();
  auto [name, err] = Create(ctx(), store::Kind::Manual);
  ASSERT_EQ(err, nullptr) << kit::TextOf(err);
  EXPECT_EQ(game.Commands(), (std::vector<std::string>{"save-off", "save-all flush", "save-on"}));
  auto list = backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, name);
  EXPECT_EQ(list[0].Kind, store::Kind::Manual);
  EXPECT_EQ(list[0].Bytes, fs::file_size(settings.BackupDir + "/" + store::ArchiveFile(name)));
  EXPECT_EQ(status()->State, "done");
  EXPECT_EQ(status()->Name, name);
}

TEST_F(Job, SavingComesBackOnEveryWayOut) {
  struct row {
    const char* what;
    std::function<void(fixture&)> breakIt;
  };
  for (const row& r : std::vector<row>{
           {"the archive fails", [](fixture& f) { fs::create_symlink("/etc", f.dir.Path("server/out")); }},
           {"SIGTERM comes", [](fixture& f) { f.hooks.Step = [&f](std::string_view) { f.stop = true; }; }},
       }) {
    SCOPED_TRACE(r.what);
    fixture f;
    f.Make();
    f.game.state = "active";
    f.game.WithConsole();
    r.breakIt(f);
    auto [name, err] = Create(f.ctx(), store::Kind::Manual);
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(f.game.Commands(), (std::vector<std::string>{"save-off", "save-all flush", "save-on"}));
    EXPECT_TRUE(f.backups().empty());
    EXPECT_TRUE(f.leftovers().empty());
    EXPECT_EQ(f.status()->State, "failed");
    EXPECT_EQ(f.status()->Error, kit::TextOf(err));
  }
}

TEST_F(Job, ARunningGameWithoutItsConsoleIsNotCopied) {
  game.state = "active";
  auto [name, err] = Create(ctx(), store::Kind::Manual);
  EXPECT_EQ(err, ErrConsoleOff) << kit::TextOf(err);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Job, RetentionKeepsTheNewest) {
  settings.Keep = 2;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(Create(ctx(), store::Kind::Manual).first);
  auto list = backups();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, names[1]);
  EXPECT_EQ(list[1].Name, names[2]);
  EXPECT_EQ(std::distance(fs::directory_iterator(settings.BackupDir), fs::directory_iterator()), 6)
      << "two backups of two files, the status and the lock";
}

TEST_F(Job, RestorePutsTheBackupInPlaceAndKeepsWhatWasThere) {
  auto [name, err] = Create(ctx(), store::Kind::Manual);
  ASSERT_EQ(err, nullptr);
  auto backedUp = files(settings.ServerDir);
  dir.Write("server/world/region/r.0.0.mca", "griefed");
  dir.Write("server/plugins/broken.jar", "broken");
  dir.Write("server/logs/latest.log", "the log, later");
  auto before = files(settings.ServerDir);
  game.state = "active";

  kit::Err err2 = Restore(ctx(), name);
  ASSERT_EQ(err2, nullptr) << kit::TextOf(err2);
  auto restored = files(settings.ServerDir);
  backedUp["logs/latest.log"] = "the log, later";  // the logs are the game's, not the backup's
  EXPECT_EQ(restored, backedUp);
  EXPECT_EQ(game.calls, (std::vector<std::string>{"stop", "start"}));
  auto list = backups();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Kind, store::Kind::BeforeRestore);
  EXPECT_EQ(status()->Job, "restore");
  EXPECT_EQ(status()->State, "done");

  // The world as it was before is that backup.
  ASSERT_EQ(Restore(ctx(), list[1].Name), nullptr);
  EXPECT_EQ(files(settings.ServerDir), before);
}

TEST_F(Job, RestoreRefusesWhatItCannotTrust) {
  auto [name, err] = Create(ctx(), store::Kind::Manual);
  ASSERT_EQ(err, nullptr);
  dir.Write("server/world/region/r.0.0.mca", "now");
  auto now = files(settings.ServerDir);
  game.state = "active";
  // A damaged archive is found before the game is stopped.
  std::fstream(settings.BackupDir + "/" + store::ArchiveFile(name), std::ios::in | std::ios::out | std::ios::binary)
      .write("X", 1);
  kit::Err restoreErr = Restore(ctx(), name);
  EXPECT_NE(kit::TextOf(restoreErr).find("is damaged"), std::string::npos) << kit::TextOf(restoreErr);
  EXPECT_TRUE(game.calls.empty());
  EXPECT_EQ(files(settings.ServerDir), now);
  EXPECT_NE(kit::TextOf(Restore(ctx(), "20260101T000000Z_manual")).find("no backup named"), std::string::npos);
  EXPECT_NE(kit::TextOf(Restore(ctx(), "../../etc")).find("no backup named"), std::string::npos);
}

TEST_F(Job, DeleteRemovesOneBackup) {
  std::string a = Create(ctx(), store::Kind::Manual).first;
  std::string b = Create(ctx(), store::Kind::Manual).first;
  ASSERT_EQ(Delete(ctx(), a), nullptr);
  auto list = backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, b);
  EXPECT_FALSE(fs::exists(settings.BackupDir + "/" + store::ArchiveFile(a)));
  EXPECT_NE(Delete(ctx(), a), nullptr);
}

TEST_F(Job, AJobWaitsItsTurn) {
  auto [lock, err] = store::Lock::Take(settings.BackupDir);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Create(ctx(), store::Kind::Manual).second, store::ErrBusy);
  EXPECT_EQ(Delete(ctx(), "20260101T000000Z_manual"), store::ErrBusy);
  EXPECT_EQ(status(), std::nullopt) << "the running job's status is its own";
}

// A folder on a small tmpfs of the test's own mount namespace, until the value goes.
struct smallDisk {
  std::string path;
  bool mounted = false;
  smallDisk(std::string p, const char* size) : path(std::move(p)) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~smallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

void fill(const std::string& dir) {
  std::ofstream f(dir + "/filler", std::ios::binary);
  std::string block(65536, 'f');
  while (f.write(block.data(), std::streamsize(block.size()))) {
  }
}

TEST_F(Job, ADiskThatFillsUpLeavesNoPartAndTheWorldAsItWas) {
  smallDisk disk(settings.BackupDir, "1m");
  if (!disk.mounted) GTEST_SKIP() << "no mount namespace of our own";
  auto world = files(settings.ServerDir);
  // Too small at the start: refused before anything is written.
  dir.Write("server/world/big", random(2 << 20));
  auto [name, err] = Create(ctx(), store::Kind::Manual);
  EXPECT_NE(kit::TextOf(err).find("not enough free space in " + settings.BackupDir), std::string::npos) << kit::TextOf(err);
  fs::remove(dir.Path("server/world/big"));
  // Filled up while the archive is written.
  hooks.Step = [&](std::string_view step) {
    if (step == "archiving") fill(settings.BackupDir);
  };
  std::tie(name, err) = Create(ctx(), store::Kind::Manual);
  EXPECT_NE(kit::TextOf(err).find("no space left on device"), std::string::npos) << kit::TextOf(err);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(files(settings.ServerDir), world);
}

TEST_F(Job, ARestoreThatFillsTheDiskLeavesTheWorldAsItWas) {
  std::string name = Create(ctx(), store::Kind::Manual).first;
  ASSERT_FALSE(name.empty());
  // The server folder moves onto a small disk of its own, the backup folder stays.
  fs::rename(settings.ServerDir, dir.Path("server-was"));
  smallDisk disk(settings.ServerDir, "1m");
  if (!disk.mounted) GTEST_SKIP() << "no mount namespace of our own";
  fs::copy(dir.Path("server-was"), settings.ServerDir, fs::copy_options::recursive);
  dir.Write("server/world/region/r.0.0.mca", "now");
  auto now = files(settings.ServerDir);
  hooks.Step = [&](std::string_view step) {
    if (step == "extracting") fill(settings.ServerDir);
  };
  kit::Err err = Restore(ctx(), name);
  EXPECT_NE(kit::TextOf(err).find("no space left on device"), std::string::npos) << kit::TextOf(err);
  fs::remove(settings.ServerDir + "/filler");
  EXPECT_EQ(files(settings.ServerDir), now);
  EXPECT_FALSE(fs::exists(settings.ServerDir + "/" + std::string(swap::StagingName)));
}

}  // namespace
}  // namespace hearthpanel_backup::job
