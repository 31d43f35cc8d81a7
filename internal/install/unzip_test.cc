#include "internal/install/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct Entry {
  std::string Name;
  mode_t Type = AE_IFREG;
  std::string Link;      // a link's target
  std::string Data;      // a file's bytes
  uint64_t Zeros = 0;    // or this many zero bytes (a bomb's entry)
};

// Writes a deflated zip of the entries as given, names unchecked.
void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  const std::string zeros(1 << 20, '\0');
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.Name.c_str());
    archive_entry_set_filetype(ae, e.Type);
    archive_entry_set_perm(ae, 0755);
    if (e.Type == AE_IFLNK) archive_entry_set_symlink(ae, e.Link.c_str());
    const uint64_t size = e.Type == AE_IFREG ? (e.Zeros ? e.Zeros : e.Data.size()) : 0;
    archive_entry_set_size(ae, static_cast<la_int64_t>(size));
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.Zeros) {
      for (uint64_t left = e.Zeros; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
        left -= n;
      }
    } else if (!e.Data.empty()) {
      archive_write_data(a, e.Data.data(), e.Data.size());
    }
    archive_entry_free(ae);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Every path beneath dir, links not followed, and the bytes of its files.
std::vector<std::string> listing(const std::string& dir, uint64_t* bytes = nullptr) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
    if (bytes && it->is_regular_file(ec) && !it->is_symlink(ec)) *bytes += it->file_size(ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(Unzip, RefusesLinksOutAndZipsPastItsLimits) {
  // A chain of links whose every target stays inside when read alone: a is
  // the folder itself, and each ".." after it climbs one more level.
  const std::vector<Entry> chain = {
      {.Name = "a", .Type = AE_IFLNK, .Link = "."},
      {.Name = "b", .Type = AE_IFLNK, .Link = "a/.."},
      {.Name = "c", .Type = AE_IFLNK, .Link = "b/.."},
      {.Name = "d", .Type = AE_IFLNK, .Link = "c/.."},
      {.Name = "e", .Type = AE_IFLNK, .Link = "d/.."},
      {.Name = "f", .Type = AE_IFLNK, .Link = "e/.."},
      {.Name = "Ostrel.app", .Type = AE_IFLNK, .Link = "f/etc"},
  };
  std::vector<Entry> throughChain = chain;
  throughChain.push_back({.Name = "f/planted", .Data = "written outside"});
  std::vector<Entry> many;
  for (int i = 0; i < 40; ++i) many.push_back({.Name = "Ostrel.app/f" + std::to_string(i), .Data = "x"});

  struct Case {
    std::string Name;
    std::vector<Entry> Entries;
    UnzipLimits Limits;
    base::Error Want;  // empty: unpacks
  };
  const Case cases[] = {
      {"link chain out", chain, {}, ErrUnzipLink},
      {"write through a link chain", throughChain, {}, ErrUnzipLink},
      {"link up one level", {{.Name = "x/up", .Type = AE_IFLNK, .Link = "../y"}}, {}, ErrUnzipLink},
      {"absolute link", {{.Name = "Ostrel.app", .Type = AE_IFLNK, .Link = "/etc"}}, {}, ErrUnzipLink},
      {"300 MiB of zeros", {{.Name = "Ostrel.app/Contents/big", .Zeros = 300 * MiB}}, {}, ErrUnzipTooLarge},
      {"past the byte limit",
       {{.Name = "Ostrel.app/a", .Data = std::string(3000, 'q')}},
       {.MaxBytes = 2000, .RatioFloor = 0},
       ErrUnzipTooLarge},
      {"past the entry limit", many, {.MaxEntries = 20}, ErrUnzipTooLarge},
      {"an app with links that descend",
       {{.Name = "Ostrel.app/Contents/Versions/A/lib", .Data = "lib"},
        {.Name = "Ostrel.app/Contents/Versions/Current", .Type = AE_IFLNK, .Link = "A"},
        {.Name = "Ostrel.app/Contents/lib", .Type = AE_IFLNK, .Link = "Versions/Current/lib"},
        {.Name = "Ostrel.app/Contents/big", .Zeros = 8 * MiB}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string zip = tmp.Join("in.zip");
    const std::string outer = tmp.Join("outer");
    const std::string dir = outer + "/app";
    ASSERT_EQ(::mkdir(outer.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    writeZip(zip, c.Entries);
    base::Error err = Unzip(zip, dir, c.Limits);
    if (!c.Want) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(fs::read_symlink(dir + "/Ostrel.app/Contents/lib").string(), "Versions/Current/lib");
      continue;
    }
    EXPECT_TRUE(base::Is(err, c.Want)) << (err ? err.message() : "unpacked");
    // Nothing beside the unpack folder, and no more than the limit in it.
    EXPECT_EQ(listing(outer).front(), "app");
    uint64_t bytes = 0;
    for (const auto& p : listing(outer, &bytes)) EXPECT_TRUE(p == "app" || p.starts_with("app/")) << p;
    EXPECT_LE(bytes, UnzipLimits{}.RatioFloor);
    EXPECT_FALSE(fs::exists(tmp.Join("planted")));
  }
}

}  // namespace
}  // namespace ostrel::install
