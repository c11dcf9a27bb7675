#include "hearthpanel-backup/internal/swap/swap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/tempdir.hpp"

namespace hearthpanel_backup::swap {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Every file below top with its content.
std::map<std::string, std::string> files(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::ostringstream s;
    s << in.rdbuf();
    out[e.path().lexically_relative(top).string()] = s.str();
  }
  return out;
}

const std::set<std::string> kept{"logs"};
const std::map<std::string, std::string> oldContent{
    {"logs/latest.log", "log"}, {"server.properties", "old"}, {"world/level.dat", "old"}, {"only-old", "old"}};
const std::map<std::string, std::string> newContent{
    {"logs/latest.log", "log"}, {"server.properties", "new"}, {"world/level.dat", "new"}, {"world/region/r", "new"},
    {"only-new", "new"}};

// A server folder with its old content and the restored tree extracted beside it.
void stage(const std::string& server) {
  for (const auto& [path, content] : oldContent) writeFile(server + "/" + path, content);
  ASSERT_EQ(Prepare(server), nullptr);
  for (const auto& [path, content] : newContent)
    if (!path.starts_with("logs/")) writeFile(NewTree(server) + "/" + path, content);
}

TEST(Swap, CommitPutsTheRestoredTreeInPlace) {
  testsupport::TempDir t;
  stage(t.Path());
  ASSERT_EQ(Commit(t.Path(), kept, {"b", true}), nullptr);
  EXPECT_EQ(files(t.Path()), newContent);
  EXPECT_FALSE(fs::exists(t.Path() + "/" + std::string(StagingName)));
  EXPECT_EQ(Recover(t.Path(), kept), (std::pair<std::optional<Plan>, kit::Err>{std::nullopt, nullptr}));
}

// A kill at any step of the swap leaves a journal that the next run finishes.
TEST(Swap, RecoverFinishesASwapCutShortAtAnyStep) {
  struct cut {};
  // The journal, four moves (three restored entries, one old one), everything in place.
  for (int stopAt = 1; stopAt <= 6; ++stopAt) {
    SCOPED_TRACE(stopAt);
    testsupport::TempDir t;
    stage(t.Path());
    int steps = 0;
    EXPECT_THROW(Commit(t.Path(), kept, {"b", true}, [&](std::string_view) { if (++steps == stopAt) throw cut{}; }), cut);
    EXPECT_NE(Prepare(t.Path()), nullptr) << "a new restore waits for this one to be finished";
    auto [plan, err] = Recover(t.Path(), kept);
    ASSERT_EQ(err, nullptr) << kit::TextOf(err);
    EXPECT_EQ(plan, (Plan{"b", true}));
    EXPECT_EQ(files(t.Path()), newContent);
    EXPECT_FALSE(fs::exists(t.Path() + "/" + std::string(StagingName)));
  }
}

TEST(Swap, RecoverDropsAnExtractionCutShort) {
  testsupport::TempDir t;
  stage(t.Path());
  auto [plan, err] = Recover(t.Path(), kept);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(plan, std::nullopt);
  EXPECT_EQ(files(t.Path()), oldContent);
}

}  // namespace
}  // namespace hearthpanel_backup::swap
