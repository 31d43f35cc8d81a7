#include "internal/obs/readers.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/obs/daily.h"
#include "testsupport/temp_dir.h"

namespace ostrel::obs {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ReadersTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path(); }
  void append(const std::string& name, const std::string& text) {
    std::ofstream(tmp.Join(name), std::ios::app | std::ios::binary) << text;
  }
  // n lines "<prefix>0" ... each with its line break.
  static std::string numbered(const std::string& prefix, int from, int n) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
  }
  testsupport::TempDir tmp;
};

TEST_F(ReadersTest, SessionLines) {
  EXPECT_TRUE(base::Is(SessionLines(dir(), std::string(129, 'a')).error(), ErrSessionID));
  EXPECT_TRUE(base::Is(SessionLines(dir(), "_abc").error(), ErrSessionID));
  EXPECT_TRUE(base::Is(SessionLines(dir(), "").error(), ErrSessionID));
  auto none = SessionLines(tmp.Join("missing"), "s1");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  append("ostrel-20240301.log",
         "{\"msg\":\"a\",\"session_id\":\"s1\"}\n"
         "{\"msg\":\"b\",\"note\":\"s1\"}\n"          // mentions the id elsewhere
         "{\"msg\":\"c\",\"session_id\":\"s10\"}\n"   // another id
         "{\"msg\":\"d\",\"xsession\":\"s1\"}\n");   // another key
  append("ostrel-20240301-2.log", "{\"msg\":\"e\",\"session\":\"s1\"}\n");
  append("ostrel-20240302.log", "{\"msg\":\"f\",\"session_id\":\"s1\"}\n{\"msg\":\"partial\",\"session_id\":\"s1\"}");
  append("other.log", "{\"msg\":\"g\",\"session_id\":\"s1\"}\n");
  auto got = SessionLines(dir(), "s1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Lines{"{\"msg\":\"a\",\"session_id\":\"s1\"}", "{\"msg\":\"e\",\"session\":\"s1\"}",
                         "{\"msg\":\"f\",\"session_id\":\"s1\"}"}));
  auto last = SessionLines(dir(), "s1", 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 2u);
  EXPECT_EQ(last->back(), "{\"msg\":\"f\",\"session_id\":\"s1\"}");
}

TEST_F(ReadersTest, SessionLinesLimitAndOverlongLine) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "{\"i\":" + std::to_string(i) + ",\"session\":\"s\"}\n";
  append("ostrel-20240301.log", many);
  auto got = SessionLines(dir(), "s", 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front(), "{\"i\":50,\"session\":\"s\"}");
  EXPECT_EQ(SessionLines(dir(), "s", 500)->size(), 200u);

  // A line over 1 MiB ends the reading of its file; the next file is read.
  append("ostrel-20240302.log", "{\"session\":\"s\",\"n\":1}\n{\"pad\":\"" + std::string(1 << 20, 'x') +
                                    "\"}\n{\"session\":\"s\",\"n\":2}\n");
  append("ostrel-20240303.log", "{\"session\":\"s\",\"n\":3}\n");
  got = SessionLines(dir(), "s", 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Lines{"{\"i\":249,\"session\":\"s\"}", "{\"session\":\"s\",\"n\":1}", "{\"session\":\"s\",\"n\":3}"}));
}

TEST_F(ReadersTest, TailLinesLimitsAndCursor) {
  append("ostrel-20240301.log", numbered("a", 0, 400));
  append("ostrel-20240302.log", numbered("b", 0, 400));
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{1000, 500}, {0, 200}, {-5, 200}, {3, 3}};
  for (const auto& c : cases) {
    auto r = TailLines(dir(), c.limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Lines.size(), c.want) << c.limit;
    EXPECT_EQ(r->Lines.back(), "b399");
  }
  auto r = TailLines(dir(), 500);
  EXPECT_EQ(r->Lines.front(), "a300") << "reaches back into the older file";
  EXPECT_EQ(r->Cursor, "ostrel-20240302.log:" + std::to_string(fs::file_size(tmp.Join("ostrel-20240302.log"))));
  auto empty = TailLines(tmp.Join("missing"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Lines.empty());
  EXPECT_EQ(empty->Cursor, "");
}

TEST_F(ReadersTest, IncompleteLastLineWaitsForItsEnd) {
  append("ostrel-20240301.log", "one\n\ntwo\nthr");
  auto t = TailLines(dir());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Lines, (Lines{"one", "two"}));
  EXPECT_EQ(t->Cursor, "ostrel-20240301.log:9");
  auto nothing = LinesAfter(dir(), t->Cursor);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->Lines.empty());
  EXPECT_EQ(nothing->Cursor, t->Cursor);
  append("ostrel-20240301.log", "ee\n");
  auto a = LinesAfter(dir(), t->Cursor);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Lines, Lines{"three"});
  EXPECT_EQ(a->Cursor, "ostrel-20240301.log:15");
}

TEST_F(ReadersTest, LinesAfterBadCursors) {
  append("ostrel-20240301.log", "x\n");
  for (const char* c : {"notes.txt:0", "ostrel-20240301.log:-1", "ostrel-20240301.log", "ostrel-20240301.log:",
                        "ostrel-20240301-0.log:0", "ostrel-20240301.log:99999999999999999999", ":5"})
    EXPECT_TRUE(base::Is(LinesAfter(dir(), c).error(), ErrCursor)) << c;
}

TEST_F(ReadersTest, LinesAfterAcrossFiles) {
  append("ostrel-20240301.log", numbered("a", 0, 3));
  auto start = LinesAfter(dir(), "");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Lines, (Lines{"a0", "a1", "a2"}));
  const std::string endOfOld = start->Cursor;
  EXPECT_EQ(endOfOld, "ostrel-20240301.log:9");

  // The writer rolls to a new file of the same day.
  append("ostrel-20240301-2.log", numbered("b", 0, 2));
  auto next = LinesAfter(dir(), endOfOld);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Lines, (Lines{"b0", "b1"}));
  EXPECT_EQ(next->Cursor, "ostrel-20240301-2.log:6");

  // Limit: the rest stays for the next call.
  append("ostrel-20240302.log", numbered("c", 0, 5));
  auto some = LinesAfter(dir(), next->Cursor, 2);
  EXPECT_EQ(some->Lines, (Lines{"c0", "c1"}));
  EXPECT_EQ(some->Cursor, "ostrel-20240302.log:6");
  EXPECT_EQ(LinesAfter(dir(), some->Cursor, 10)->Lines, (Lines{"c2", "c3", "c4"}));

  // The cursor's file deleted: later files from their beginning.
  fs::remove(tmp.Join("ostrel-20240301-2.log"));
  EXPECT_EQ(LinesAfter(dir(), next->Cursor)->Lines, (Lines{"c0", "c1", "c2", "c3", "c4"}));
  // A file now shorter than the cursor is read from its start.
  EXPECT_EQ(LinesAfter(dir(), "ostrel-20240301.log:100", 2)->Lines, (Lines{"a0", "a1"}));
  // The cursor's file and every later one gone: unchanged, no lines.
  auto gone = LinesAfter(dir(), "ostrel-20240309.log:4");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->Lines.empty());
  EXPECT_EQ(gone->Cursor, "ostrel-20240309.log:4");
}

// Calls LinesAfter until the cursor stops moving; every line handed out.
Lines drain(const std::string& dir, std::string cursor, int limit) {
  Lines all;
  for (int i = 0; i < 100; ++i) {
    auto r = LinesAfter(dir, cursor, limit);
    EXPECT_TRUE(r.has_value());
    if (!r) break;
    all.insert(all.end(), r->Lines.begin(), r->Lines.end());
    if (r->Cursor == cursor) break;
    cursor = r->Cursor;
  }
  return all;
}

TEST_F(ReadersTest, LinesAfterSkipsALineLongerThanItsBudget) {
  append("ostrel-20240301.log", "before\n" + std::string((4 << 20) + 10, 'x') + "\nafter\n");
  append("ostrel-20240302.log", "next\n");
  EXPECT_EQ(drain(dir(), "", 0), (Lines{"before", "after", "next"}));
  // A long line still being written is not skipped.
  append("ostrel-20240302.log", std::string((4 << 20) + 10, 'y'));
  auto end = LinesAfter(dir(), "ostrel-20240302.log:5");
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Lines.empty());
  EXPECT_EQ(end->Cursor, "ostrel-20240302.log:5");
}

TEST_F(ReadersTest, FilesOfEqualDateAndSequenceInNameOrder) {
  // Three names of day 1, sequence 1, written in an order unlike their names.
  append("ostrel-20240301.log", "c0\nc1\n");
  append("ostrel-20240301-1.log", "b0\nb1\n");
  append("ostrel-20240301-01.log", "a0\na1\n");
  const Lines want{"a0", "a1", "b0", "b1", "c0", "c1"};
  EXPECT_EQ(drain(dir(), "", 1), want) << "each line once, in name order";
  EXPECT_EQ(drain(dir(), "", 0), want);
  EXPECT_EQ(TailLines(dir())->Lines, want);
  EXPECT_EQ(TailLines(dir())->Cursor, "ostrel-20240301.log:6");
}

TEST_F(ReadersTest, StampAndTailFiles) {
  EXPECT_EQ(*Stamp(dir()), "");
  const std::string block = std::string(1023, 'x') + "\n";  // 1 KiB lines
  std::string big;
  for (int i = 0; i < 1536; ++i) big += block;  // 1.5 MiB
  for (const char* n : {"ostrel-20240301.log", "ostrel-20240302.log", "ostrel-20240303.log"}) append(n, big);
  EXPECT_EQ(*Stamp(dir()), "ostrel-20240303.log:" + std::to_string(big.size()));
  append("ostrel-20240303.log", "y");
  EXPECT_EQ(*Stamp(dir()), "ostrel-20240303.log:" + std::to_string(big.size() + 1)) << "may point inside a line";

  auto files = TailFiles(dir(), 2 << 20);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Name, "ostrel-20240303.log");
  EXPECT_EQ((*files)[0].Data, big) << "whole, up to its last line break";
  EXPECT_EQ((*files)[1].Name, "ostrel-20240302.log");
  EXPECT_EQ((*files)[1].Data.size(), (512u << 10) - 1024u) << "the window's first line is dropped";
  // 1 KiB of budget is left: the oldest file's window holds no whole line.
  EXPECT_EQ((*files)[2].Name, "ostrel-20240301.log");
  EXPECT_EQ((*files)[2].Data, "");

  // A window without a complete line is listed with empty data.
  auto tiny = TailFiles(dir(), 100);
  ASSERT_TRUE(tiny.has_value());
  ASSERT_EQ(tiny->size(), 3u);
  for (const auto& f : *tiny) EXPECT_TRUE(f.Data.empty()) << f.Name;
}

TEST_F(ReadersTest, LinkedFolderIsAnError) {
  fs::create_directory(tmp.Join("real"));
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  EXPECT_TRUE(base::Is(TailLines(tmp.Join("link")).error(), ErrLogs));
  EXPECT_TRUE(base::Is(SessionLines(tmp.Join("link"), "s").error(), ErrLogs));
  EXPECT_TRUE(base::Is(Stamp(tmp.Join("link")).error(), ErrLogs));
}

}  // namespace
}  // namespace ostrel::obs
