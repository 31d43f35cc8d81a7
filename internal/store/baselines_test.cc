#include "internal/store/baselines.h"

#include <gtest/gtest.h>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;
using testing::StoreTest;

constexpr std::string_view ref = "lfd_abcdefghijklmnopqrstuvwxyz";
const std::string digest(64, 'a');

BaselineFile Text(std::string rel, std::string content) {
  return BaselineFile{.Rel = std::move(rel), .Size = static_cast<int64_t>(content.size()), .Digest = digest,
                      .Content = std::move(content)};
}
BaselineFile Binary(std::string rel) { return BaselineFile{.Rel = std::move(rel), .Size = 9, .Binary = true, .Digest = digest}; }

TEST(ValidRelTest, FollowsThePathRule) {
  struct Case {
    std::string rel;
    bool ok;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {"file", true},
      {"dir/.hidden/x..y", true},
      {"caf\xc3\xa9/\xff\xfe", true},  // not UTF-8 is not a control character
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"a/./b", false},
      {"../a", false},
      {"a/..", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRel(c.rel), c.ok) << c.rel;
}

class BaselinesTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(&clock); }
  base::FakeClock clock;
  std::unique_ptr<DB> db;
};

TEST_F(BaselinesTest, SavesOnceAndReadsBack) {
  ASSERT_TRUE(
      store::SaveBaseline(*db, ctx, "s1", ref, true, {Text("b.txt", "hello"), Binary("a.bin"), Text("c/empty", "")})
          .ok());
  auto line = log->Ops("save_baseline");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["rows"], 3);
  EXPECT_EQ(line[0]["ref"], ref);
  EXPECT_EQ(line[0]["session_id"], "s1");

  base::TimePoint savedAt = clock.Now();
  clock.Advance(1h);
  // A second save leaves the first baseline, its files and its time.
  ASSERT_TRUE(store::SaveBaseline(*db, ctx, "s1", ref, false, {Text("other", "x")}).ok());
  EXPECT_EQ(log->Ops("save_baseline").at(1)["rows"], 0);

  auto meta = store::Baseline(*db, ctx, "s1");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->FolderRef, ref);
  EXPECT_EQ((*meta)->FileCount, 3);
  EXPECT_TRUE((*meta)->Truncated);
  EXPECT_EQ((*meta)->At, savedAt);

  auto files = store::ListBaseline(*db, ctx, "s1");
  ASSERT_TRUE(files);
  std::vector<std::string> rels;
  for (const auto& f : *files) {
    rels.push_back(f.Rel);
    EXPECT_TRUE(f.Content.empty()) << "listed without content";
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"a.bin", "b.txt", "c/empty"}));
  EXPECT_TRUE(files->at(0).Binary);
  EXPECT_EQ(files->at(0).Size, 9);

  auto text = store::ReadBaselineFile(*db, ctx, "s1", "b.txt");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->Content, "hello");
  EXPECT_EQ((*text)->Digest, digest);

  RawDB raw(DBPath());
  EXPECT_EQ(raw.Rows("SELECT rel, content IS NULL, length(content) FROM session_baseline_files ORDER BY rel"),
            (std::vector<std::vector<std::string>>{{"a.bin", "1", "NULL"}, {"b.txt", "0", "5"}, {"c/empty", "0", "0"}}));
  auto empty = store::ReadBaselineFile(*db, ctx, "s1", "c/empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->Content, "");

  EXPECT_FALSE(store::ReadBaselineFile(*db, ctx, "s1", "missing").value());
  EXPECT_FALSE(store::Baseline(*db, ctx, "s2").value());
  EXPECT_TRUE(store::ListBaseline(*db, ctx, "s2").value().empty());
}

TEST_F(BaselinesTest, EmptyBaselineIsStillTheBaseline) {
  ASSERT_TRUE(store::SaveBaseline(*db, ctx, "s1", ref, false, {}).ok());
  auto meta = store::Baseline(*db, ctx, "s1").value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->FileCount, 0);
  EXPECT_FALSE(meta->Truncated);
}

TEST_F(BaselinesTest, RefusesBadInputWithoutTouchingTheDatabase) {
  std::vector<BaselineFile> full;
  for (int i = 0; i < 2000; ++i) full.push_back(Text("f" + std::to_string(i), "x"));
  std::vector<BaselineFile> tooMany = full;
  tooMany.push_back(Text("one-more", "x"));

  BaselineFile upper = Text("a", "x");
  upper.Digest = std::string(64, 'A');
  BaselineFile shortDigest = Text("a", "x");
  shortDigest.Digest.pop_back();
  BaselineFile negative = Text("a", "x");
  negative.Size = -1;
  BaselineFile binaryWithContent = Binary("a");
  binaryWithContent.Content = "x";
  struct Case {
    const char* name;
    std::string session;
    std::string_view folder;
    std::vector<BaselineFile> files;
  };
  const Case cases[] = {
      {"session id", "a/b", ref, {}},
      {"folder ref", "s", "lfd_UPPER", {}},
      {"2001 files", "s", ref, tooMany},
      {"path", "s", ref, {Text("../x", "")}},
      {"upper-case digest", "s", ref, {upper}},
      {"63-digit digest", "s", ref, {shortDigest}},
      {"negative size", "s", ref, {negative}},
      {"binary with content", "s", ref, {binaryWithContent}},
      {"content over 256 KiB", "s", ref, {Text("big", std::string(MaxBaselineContent + 1, 'x'))}},
  };
  log->Clear();
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(store::SaveBaseline(*db, ctx, c.session, c.folder, false, c.files), errInvalid)) << c.name;
  }
  EXPECT_TRUE(log->Records().empty());

  ASSERT_TRUE(store::SaveBaseline(*db, ctx, "full", ref, false, full).ok());
  ASSERT_TRUE(
      store::SaveBaseline(*db, ctx, "big", ref, false, {Text("big", std::string(MaxBaselineContent, 'x'))}).ok());
  EXPECT_EQ(store::Baseline(*db, ctx, "full").value()->FileCount, 2000);
}

TEST_F(BaselinesTest, RepeatedPathStoresNothing) {
  EXPECT_TRUE(base::Is(
      store::SaveBaseline(*db, ctx, "s1", ref, false, {Text("a", "1"), Text("b", "2"), Text("a", "3")}), ErrConflict));
  EXPECT_FALSE(store::Baseline(*db, ctx, "s1").value());
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM session_baseline_files"), "0");
}

TEST_F(BaselinesTest, ChangeListIsSortedAndReplacedWhole) {
  std::vector<SessionChange> changes = {{.Kind = "modified", .Rel = "b"}, {.Seq = 9, .Kind = "added", .Rel = "a"}};
  ASSERT_TRUE(store::ReplaceSessionChanges(*db, ctx, "s1", changes).ok());
  EXPECT_EQ(changes[0].Rel, "b") << "the caller's list stays as it was";

  auto list = store::ListSessionChanges(*db, ctx, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Seq, 1);
  EXPECT_EQ((*list)[0].Rel, "a");
  EXPECT_EQ((*list)[0].Kind, "added");
  EXPECT_EQ((*list)[1].Seq, 2);
  EXPECT_EQ((*list)[1].Rel, "b");
  EXPECT_EQ((*list)[1].At, clock.Now());

  // Refused lists leave the stored one in place.
  const std::vector<SessionChange> bad[] = {
      {{.Kind = "renamed", .Rel = "x"}},
      {{.Kind = "added", .Rel = "x"}, {.Kind = "deleted", .Rel = "x"}},
      {{.Kind = "added", .Rel = "x/"}},
      std::vector<SessionChange>(2001, SessionChange{.Kind = "added", .Rel = "x"}),
  };
  log->Clear();
  for (const auto& b : bad) EXPECT_TRUE(base::Is(store::ReplaceSessionChanges(*db, ctx, "s1", b), errInvalid));
  EXPECT_TRUE(base::Is(store::ReplaceSessionChanges(*db, ctx, "-bad", {}), errInvalid));
  EXPECT_TRUE(log->Records().empty());
  EXPECT_EQ(store::ListSessionChanges(*db, ctx, "s1").value().size(), 2u);

  clock.Advance(1s);
  ASSERT_TRUE(store::ReplaceSessionChanges(*db, ctx, "s1", {{.Kind = "deleted", .Rel = "c"}}).ok());
  list = store::ListSessionChanges(*db, ctx, "s1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Rel, "c");
  ASSERT_TRUE(store::ReplaceSessionChanges(*db, ctx, "s1", {}).ok());
  EXPECT_TRUE(store::ListSessionChanges(*db, ctx, "s1").value().empty());
}

TEST_F(BaselinesTest, SessionFolderComesFromTheGrant) {
  RawDB raw(DBPath());
  raw.Exec("INSERT INTO sessions (agent_session_id, jti, grant_exp, folder_ref, first_seen) VALUES ('s1', 'j', 1, '" +
           std::string(ref) + "', 0)");
  EXPECT_EQ(store::SessionFolder(*db, ctx, "s1").value_or(""), ref);
  EXPECT_TRUE(base::Is(store::SessionFolder(*db, ctx, "s2").error(), ErrNotFound));
}

TEST_F(BaselinesTest, ReadsRefuseBadIdsAndLogWithoutThem) {
  log->Clear();
  EXPECT_TRUE(base::Is(store::Baseline(*db, ctx, "a/b").error(), errInvalid));
  EXPECT_TRUE(base::Is(store::ListBaseline(*db, ctx, "").error(), errInvalid));
  EXPECT_TRUE(base::Is(store::ReadBaselineFile(*db, ctx, "s1", "a//b").error(), errInvalid));
  EXPECT_TRUE(base::Is(store::SessionFolder(*db, ctx, std::string(129, 'a')).error(), errInvalid));
  EXPECT_TRUE(base::Is(store::ListSessionChanges(*db, ctx, "x y").error(), errInvalid));
  auto lines = log->Records();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["result"], "fail");
    EXPECT_FALSE(l.contains("session_id"));
  }
}

TEST_F(BaselinesTest, HandleWithoutDatabase) {
  auto ro = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro);
  DB& h = **ro;
  EXPECT_FALSE(store::Baseline(h, ctx, "s").value());
  EXPECT_TRUE(store::ListBaseline(h, ctx, "s").value().empty());
  EXPECT_FALSE(store::ReadBaselineFile(h, ctx, "s", "a").value());
  EXPECT_TRUE(store::ListSessionChanges(h, ctx, "s").value().empty());
  EXPECT_TRUE(base::Is(store::SessionFolder(h, ctx, "s").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::SaveBaseline(h, ctx, "s", ref, false, {}), errReadOnly));
  EXPECT_TRUE(base::Is(store::ReplaceSessionChanges(h, ctx, "s", {}), errReadOnly));
}

}  // namespace
}  // namespace ostrel::store
