#include "internal/store/session_dirs.h"

#include <gtest/gtest.h>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;
using testing::StoreTest;

const std::string key1(64, '1');
const std::string key2(64, '2');
const std::string digestA = "sha256:" + std::string(64, 'a');
const std::string digestB = "sha256:" + std::string(64, 'b');

class SessionDirsTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(); }
  SessionDir Dir(const std::string& id) {
    auto dirs = store::SessionDirs(*db, ctx).value();
    for (const auto& d : dirs) {
      if (d.ID == id) return d;
    }
    ADD_FAILURE() << "no folder " << id;
    return {};
  }
  base::TimePoint t10 = base::TimePoint(std::chrono::hours(500'000));  // some 10:00
  std::unique_ptr<DB> db;
};

TEST_F(SessionDirsTest, FolderLifeFromTouchToRecycledAndBack) {
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "s1", t10).ok());
  SessionDir d = Dir("s1");
  EXPECT_EQ(d.CreatedAt, t10);
  EXPECT_EQ(d.LastActiveAt, t10);
  EXPECT_TRUE(isZero(d.RecycledAt));

  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "s1", t10 - 1h).ok());
  EXPECT_EQ(Dir("s1").LastActiveAt, t10) << "never moves backwards";
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "s1", t10 + 1h).ok());
  EXPECT_EQ(Dir("s1").LastActiveAt, t10 + 1h);

  ASSERT_TRUE(store::MarkSessionDirRecycled(*db, ctx, "s1", t10 + 2h).ok());
  ASSERT_TRUE(store::MarkSessionDirRecycled(*db, ctx, "s1", t10 + 3h).ok());
  EXPECT_EQ(Dir("s1").RecycledAt, t10 + 2h) << "the first recycling time stays";

  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "s1", t10 + 4h).ok());
  d = Dir("s1");
  EXPECT_TRUE(isZero(d.RecycledAt)) << "a touch makes it live again";
  EXPECT_EQ(d.CreatedAt, t10);
  EXPECT_EQ(d.LastActiveAt, t10 + 4h);
}

TEST_F(SessionDirsTest, MarkingAnUnknownFolderCreatesItRecycled) {
  ASSERT_TRUE(store::MarkSessionDirRecycled(*db, ctx, "s2", t10).ok());
  SessionDir d = Dir("s2");
  EXPECT_EQ(d.CreatedAt, t10);
  EXPECT_EQ(d.LastActiveAt, t10);
  EXPECT_EQ(d.RecycledAt, t10);
}

TEST_F(SessionDirsTest, ListIsOrderedAndReadsNullUseAsCreation) {
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "b", t10).ok());
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "c", t10 - 1h).ok());
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "a", t10).ok());
  RawDB raw(DBPath());
  raw.Exec("UPDATE session_dirs SET last_process_at = NULL WHERE agent_session_id = 'a'");
  ASSERT_TRUE(store::TouchSessionDir(*db, ctx, "a", t10 - 2h).ok());
  EXPECT_EQ(raw.One("SELECT last_process_at FROM session_dirs WHERE agent_session_id = 'a'"),
            std::to_string(micro(t10 - 2h)))
      << "NULL counts as 0";
  raw.Exec("UPDATE session_dirs SET last_process_at = NULL WHERE agent_session_id = 'b'");

  auto dirs = store::SessionDirs(*db, ctx);
  ASSERT_TRUE(dirs);
  std::vector<std::string> ids;
  for (const auto& d : *dirs) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(dirs->at(2).LastActiveAt, t10);
  EXPECT_EQ(log->Ops("session_dirs").back()["rows"], 3);
}

TEST_F(SessionDirsTest, UploadLedgerKeepsTheLatestDigestPerKey) {
  ASSERT_TRUE(store::RecordOutputUpload(*db, ctx, "s1", key1, digestA, t10).ok());
  ASSERT_TRUE(store::RecordOutputUpload(*db, ctx, "s1", key1, digestB, t10 + 1s).ok());
  ASSERT_TRUE(store::RecordOutputUpload(*db, ctx, "s1", key2, digestA, t10).ok());
  ASSERT_TRUE(store::RecordOutputUpload(*db, ctx, "s2", key1, digestA, t10).ok());
  EXPECT_EQ(store::OutputUploads(*db, ctx, "s1").value(),
            (std::map<std::string, std::string>{{key1, digestB}, {key2, digestA}}));
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT uploaded_at FROM session_outputs WHERE agent_session_id = 's1' AND path_key = '" + key1 +
                    "'"),
            std::to_string(micro(t10 + 1s)));

  log->Clear();
  ASSERT_TRUE(store::DeleteOutputUploads(*db, ctx, "s1").ok());
  EXPECT_EQ(log->Ops("delete_output_uploads").at(0)["rows"], 2);
  EXPECT_TRUE(store::OutputUploads(*db, ctx, "s1").value().empty());
  EXPECT_EQ(store::OutputUploads(*db, ctx, "s2").value().size(), 1u);
  ASSERT_TRUE(store::DeleteOutputUploads(*db, ctx, "s1").ok()) << "nothing to delete is fine";
}

TEST_F(SessionDirsTest, RefusesBadArgumentsWithoutALogLine) {
  log->Clear();
  EXPECT_TRUE(base::Is(store::TouchSessionDir(*db, ctx, "", t10), errInvalid));
  EXPECT_TRUE(base::Is(store::TouchSessionDir(*db, ctx, "s", base::TimePoint()), errInvalid));
  EXPECT_TRUE(base::Is(store::MarkSessionDirRecycled(*db, ctx, "a/b", t10), errInvalid));
  EXPECT_TRUE(base::Is(store::MarkSessionDirRecycled(*db, ctx, "s", base::TimePoint()), errInvalid));
  EXPECT_TRUE(base::Is(store::DeleteOutputUploads(*db, ctx, "_s"), errInvalid));
  const std::pair<std::string, std::string> badUploads[] = {
      {key1, "sha256:" + std::string(64, 'A')},
      {key1, std::string(64, 'a')},
      {key1, "sha256:" + std::string(63, 'a')},
      {std::string(63, '1'), digestA},
      {std::string(65, '1'), digestA},
      {std::string(64, 'G'), digestA},
  };
  for (const auto& [key, digest] : badUploads) {
    EXPECT_TRUE(base::Is(store::RecordOutputUpload(*db, ctx, "s", key, digest, t10), errInvalid))
        << key << " " << digest;
  }
  EXPECT_TRUE(base::Is(store::RecordOutputUpload(*db, ctx, "s", key1, digestA, base::TimePoint()), errInvalid));
  EXPECT_TRUE(log->Records().empty());

  EXPECT_TRUE(base::Is(store::OutputUploads(*db, ctx, "a b").error(), errInvalid));
  auto lines = log->Records();
  ASSERT_EQ(lines.size(), 1u) << "the read logs its refusal, without the id";
  EXPECT_FALSE(lines[0].contains("session_id"));
}

TEST_F(SessionDirsTest, HandleWithoutDatabase) {
  auto ro = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro);
  DB& h = **ro;
  EXPECT_TRUE(store::SessionDirs(h, ctx).value().empty());
  EXPECT_TRUE(store::OutputUploads(h, ctx, "s").value().empty());
  EXPECT_TRUE(base::Is(store::TouchSessionDir(h, ctx, "s", t10), errReadOnly));
  EXPECT_TRUE(base::Is(store::RecordOutputUpload(h, ctx, "s", key1, digestA, t10), errReadOnly));
  EXPECT_TRUE(base::Is(store::DeleteOutputUploads(h, ctx, "s"), errReadOnly));
}

}  // namespace
}  // namespace ostrel::store
