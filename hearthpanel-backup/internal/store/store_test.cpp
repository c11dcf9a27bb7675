#include "hearthpanel-backup/internal/store/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "hearthpanel-backup/internal/durable/durable.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel_backup::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Store, NamesNeedNoEscaping) {
  auto when = sys_days{2026y / 1 / 3} + 12h + 3min + 52s;
  EXPECT_EQ(NewName(when, Kind::Manual), "20260103T120352Z_manual");
  EXPECT_EQ(NewName(when, Kind::BeforeRestore), "20260103T120352Z_before_restore");
  struct row {
    std::string name;
    std::optional<Kind> kind;
  };
  for (const row& r : std::vector<row>{
           {"20260103T120352Z_manual", Kind::Manual},
           {"20260103T120352Z_scheduled", Kind::Scheduled},
           {"20260103T120352Z_before_restore", Kind::BeforeRestore},
           {"20260103T120352Z_before-restore", std::nullopt},
           {"20260103T120352Z_manual.tar.zst", std::nullopt},
           {"20260103T120352Z_", std::nullopt},
           {"2026010XT120352Z_manual", std::nullopt},
           {"../20260103T120352Z_manual", std::nullopt},
           {"20260103T120352Z_manual/../x", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(KindOfName(r.name), r.kind) << r.name;
  }
}

Backup backup(std::string name, std::uint64_t bytes) {
  return {std::move(name), bytes, "2026-01-03T12:03:52Z", Kind::Manual, std::string(64, 'a'), "1.20.4", 10};
}

TEST(Store, RetentionRemovesTheOldestAndNeverTheNewest) {
  std::vector<Backup> all{backup("a", 100), backup("b", 100), backup("c", 100), backup("d", 100)};
  struct row {
    const char* what;
    std::int64_t keep;
    std::optional<std::uint64_t> maxBytes;
    std::set<std::string> spared;
    std::vector<std::string> expired;
  };
  for (const row& r : std::vector<row>{
           {"within both bounds", 10, std::nullopt, {}, {}},
           {"over the count", 2, std::nullopt, {}, {"a", "b"}},
           {"a count under one keeps one", 0, std::nullopt, {}, {"a", "b", "c"}},
           {"over the bytes", 10, 250, {}, {"a", "b"}},
           {"both bounds, the tighter wins", 3, 150, {}, {"a", "b", "c"}},
           {"the newest stays even over the bytes", 10, 50, {}, {"a", "b", "c"}},
           {"a spared one is passed over", 2, std::nullopt, {"a"}, {"b", "c"}},
       }) {
    EXPECT_EQ(Expired(all, r.keep, r.maxBytes, r.spared), r.expired) << r.what;
  }
}

TEST(Store, ListShowsOnlyWholeBackups) {
  testsupport::TempDir d;
  auto write = [&](const std::string& file, const std::string& content) { std::ofstream(d.Path() + "/" + file) << content; };
  auto meta = [](const Backup& b) {
    kit::json::Writer w;
    WriteJSON(w, b);
    return w.Buffer();
  };
  Backup older = backup("20260101T000000Z_scheduled", 5);
  older.Kind = Kind::Scheduled;
  Backup newer = backup("20260102T000000Z_manual", 7);
  newer.Version.clear();
  write(MetaFile(newer.Name), meta(newer));
  write(ArchiveFile(newer.Name), "z");
  write(MetaFile(older.Name), meta(older));
  write(ArchiveFile(older.Name), "z");
  // an archive whose metadata never came, metadata without its archive, a partial, a stranger
  write(ArchiveFile("20260103T000000Z_manual"), "z");
  write(MetaFile("20260104T000000Z_manual"), meta(backup("20260104T000000Z_manual", 1)));
  write(".20260105T000000Z_manual.tar.zst.partial", "z");
  write("notes.json", "{}");
  auto [list, err] = List(d.Path());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(list, (std::vector<Backup>{older, newer}));
}

TEST(Store, StatusRoundTrip) {
  testsupport::TempDir d;
  EXPECT_EQ(ReadStatus(d.Path()), std::nullopt);
  Status s{"restore", "20260101T000000Z_manual", "failed", "extracting", 5, 10, 1000, 1500, 2000, "no space \"left\""};
  ASSERT_EQ(durable::WriteFile(d.Path(), std::string(StatusFile), StatusJSON(s), false), nullptr);
  EXPECT_EQ(ReadStatus(d.Path()), s);
}

TEST(Store, OneJobHoldsTheLockAndTheReaderSeesIt) {
  testsupport::TempDir d;
  EXPECT_FALSE(Held(d.Path()));
  {
    auto [lock, err] = Lock::Take(d.Path());
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(Held(d.Path()));
    EXPECT_EQ(Lock::Take(d.Path()).second, ErrBusy);
  }
  EXPECT_FALSE(Held(d.Path()));
  EXPECT_EQ(Lock::Take(d.Path()).second, nullptr);
}

}  // namespace
}  // namespace hearthpanel_backup::store
