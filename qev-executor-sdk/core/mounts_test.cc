#include "qev-executor-sdk/core/mounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "qev-executor-sdk/core/memory_marker.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace stdfs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

void putMount(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

TEST(SessionMountsTest, BuildsTheSelectedMountsInOrder) {
  struct Case {
    const char* name;
    Names names;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"all", std::nullopt, {"uploads", "skills", "outputs", "memory"}},
                        Case{"outputs only", Names{{"outputs"}}, {"outputs"}},
                        Case{"memory then uploads", Names{{"memory", "uploads"}}, {"uploads", "memory"}},
                        Case{"none", Names{std::vector<std::string>{}}, {}}}) {
    SCOPED_TRACE(c.name);
    auto ms = sessionMountsFor("/sf//root/", "s1", c.names);
    ASSERT_TRUE(ms) << ms.error().message();
    std::vector<std::string> got;
    for (const auto& m : *ms) {
      got.push_back(m.name);
      EXPECT_EQ(m.root, "/sf/root");
      EXPECT_EQ(m.dir, "/sf/root/s1/" + m.name);
      EXPECT_EQ(m.writable, m.name == "outputs");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SessionMountsTest, RefusesBadRootsAndSessionIDs) {
  struct Case {
    std::string root, id, want;
  };
  const std::string ok128 = "a" + std::string(127, 'b');
  for (const Case& c : {Case{"", "s1", "session files root \"\" is not an absolute path"},
                        Case{"rel/dir", "s1", "session files root \"rel/dir\" is not an absolute path"},
                        Case{"/sf", ".hidden", "session id \".hidden\" is not a safe directory name"},
                        Case{"/sf", "-x", "session id \"-x\" is not a safe directory name"},
                        Case{"/sf", "a/b", "session id \"a/b\" is not a safe directory name"},
                        Case{"/sf", ok128 + "c", "session id \"" + ok128 + "c\" is not a safe directory name"},
                        Case{"/sf", ok128, ""}}) {
    SCOPED_TRACE(c.root + " " + c.id);
    auto ms = sessionMountsFor(c.root, c.id, std::nullopt);
    if (c.want.empty()) {
      EXPECT_TRUE(ms) << ms.error().message();
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().message(), c.want);
    }
  }
}

// <tmp>/sf/s1/{uploads,skills,outputs,memory}, <tmp>/elsewhere with a file.
class MountFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"uploads", "skills", "outputs", "memory"}) stdfs::create_directories(sf_ + "/s1/" + n);
    stdfs::create_directories(tmp_ + "/elsewhere");
    putMount(tmp_ + "/elsewhere/secret", "secret");
    putMount(sf_ + "/s1/uploads/a.txt", "a");
    mounts_ = *sessionMountsFor(sf_, "s1", std::nullopt);
  }
  const LocalSessionMount& mount(const std::string& name) const {
    for (const auto& m : mounts_)
      if (m.name == name) return m;
    throw std::logic_error("no mount " + name);
  }

  testsupport::TempDir tmpDir_;
  std::string tmp_ = tmpDir_.path(), sf_ = tmp_ + "/sf";
  std::vector<LocalSessionMount> mounts_;
};

TEST_F(MountFolderTest, RelAcceptsTheFolderAndItsRealPath) {
  // A link to the session files root stands for a resolved system link.
  ASSERT_EQ(symlink(sf_.c_str(), (tmp_ + "/alias").c_str()), 0);
  auto ms = *sessionMountsFor(tmp_ + "/alias", "s1", Names{{"uploads"}});
  struct Case {
    std::string path, want;
    bool inside;
  };
  for (const Case& c : {Case{tmp_ + "/alias/s1/uploads/a.txt", "a.txt", true},
                        Case{sf_ + "/s1/uploads/x/../a.txt", "a.txt", true},
                        Case{sf_ + "/s1/uploads", ".", true},
                        Case{sf_ + "/s1/uploads/../outputs/a", "", false},
                        Case{sf_ + "/s1/uploadsX/a", "", false}}) {
    SCOPED_TRACE(c.path);
    auto [rel, inside] = ms[0].rel(c.path);
    EXPECT_EQ(inside, c.inside);
    EXPECT_EQ(rel, c.want);
  }
}

TEST_F(MountFolderTest, OpenRefusesLinksAtEveryStep) {
  auto d = mount("uploads").open();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d->ReadFile("a.txt", 10), "a");

  // The uploads folder replaced by a link to another folder.
  stdfs::remove_all(sf_ + "/s1/uploads");
  ASSERT_EQ(symlink((tmp_ + "/elsewhere").c_str(), (sf_ + "/s1/uploads").c_str()), 0);
  auto r = mount("uploads").open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "uploads is not a directory (links are not followed)");
  EXPECT_TRUE(base::Is(r.error(), base::fs::ErrNotDir));

  // A file where a folder should be, and the session folder itself a link.
  putMount(sf_ + "/s1/skills.tmp", "x");
  stdfs::remove_all(sf_ + "/s1/skills");
  stdfs::rename(sf_ + "/s1/skills.tmp", sf_ + "/s1/skills");
  EXPECT_EQ(mount("skills").open().error().message(), "skills is not a directory (links are not followed)");
  stdfs::rename(sf_ + "/s1", sf_ + "/real-s1");
  ASSERT_EQ(symlink("real-s1", (sf_ + "/s1").c_str()), 0);
  EXPECT_EQ(mount("outputs").open().error().message(), "s1 is not a directory (links are not followed)");

  // A missing folder fails with the platform's error.
  auto none = *sessionMountsFor(sf_, "s2", Names{{"outputs"}});
  EXPECT_TRUE(base::Is(none[0].open().error(), base::Errno(ENOENT)));
}

TEST_F(MountFolderTest, MemoryWritesFollowTheMarker) {
  const std::string mem = sf_ + "/s1/memory";
  stdfs::create_directories(mem + "/notes");
  stdfs::create_directories(mem + "/docs");
  putMount(mem + "/.qev-memory.json",
      R"({"stores":[{"slug":"notes","memory_store_id":"ms_1","access":"read_write"},)"
      R"({"slug":"docs","memory_store_id":"ms_2","access":"read_only"}]})");
  const auto& m = mount("memory");
  struct Case {
    const char* rel;
    bool want;
  };
  for (const Case& c : {Case{"notes/todo.md", true}, Case{"notes/deep/x.md", true}, Case{"docs/readme.md", false},
                        Case{"other/x.md", false}, Case{"notes", false}, Case{"notes/", false},
                        Case{"top.md", false}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(m.writableAt(c.rel), c.want);
  }
  EXPECT_FALSE(mount("outputs").writableAt("notes/todo.md"));  // writable as a whole, not per path
  EXPECT_FALSE(mount("uploads").writableAt("notes/todo.md"));

  auto d = m.open();
  ASSERT_TRUE(d);
  auto stores = readMemoryMarkerStores(*d);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[1].slug, "docs");
  EXPECT_EQ(stores[1].memoryStoreID, "ms_2");
  EXPECT_EQ(stores[1].access, "read_only");
}

TEST_F(MountFolderTest, UnreadableMarkersVouchForNothing) {
  const std::string mem = sf_ + "/s1/memory";
  const std::string good = R"({"stores":[{"slug":"notes","memory_store_id":"ms_1","access":"read_write"}]})";
  putMount(tmp_ + "/elsewhere/marker", good);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string marker = mem + "/.qev-memory.json";
  for (const Case& c : {
           Case{"missing", [] {}},
           Case{"a link to a good marker", [&] { ASSERT_EQ(symlink((tmp_ + "/elsewhere/marker").c_str(), marker.c_str()), 0); }},
           Case{"not JSON", [&] { putMount(marker, "{"); }},
           Case{"stores of the wrong type", [&] { putMount(marker, R"({"stores":{"slug":"notes"}})"); }},
           Case{"larger than 1 MiB", [&] { putMount(marker, good + std::string(1 << 20, ' ')); }},
           Case{"a folder", [&] { stdfs::create_directory(marker); }},
       }) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(marker);
    c.plant();
    auto d = mount("memory").open();
    ASSERT_TRUE(d);
    EXPECT_TRUE(readMemoryMarkerStores(*d).empty());
    EXPECT_FALSE(memoryWritable(*d, "notes/todo.md"));
  }
  stdfs::remove_all(marker);
  putMount(marker, good);
  EXPECT_TRUE(mount("memory").writableAt("notes/todo.md"));
}

}  // namespace
}  // namespace qevexecutor
