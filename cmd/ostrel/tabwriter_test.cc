#include "cmd/ostrel/tabwriter.h"

#include <gtest/gtest.h>

namespace ostrel::cmd {
namespace {

TEST(TabWriter, AlignsColumnBlocks) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"header and rows", "ID\tTYPE\nabc\tnetwork\n", "ID   TYPE\nabc  network\n"},
      // A line with fewer cells ends the blocks it does not reach; the last
      // cell of a line takes no part in the widths.
      {"ragged lines", "a\tb\tc\naaaa\tb\nx\nyy\tz\tw\n", "a     b  c\naaaa  b\nx\nyy  z  w\n"},
      {"code points, not bytes", "\xC3\xA9\tx\nab\ty\n", "\xC3\xA9   x\nab  y\n"},
      {"empty cells keep the padding", "\tx\n-\ty\n", "   x\n-  y\n"},
      {"unfinished last line", "a\tb\nlonger\tc", "a       b\nlonger  c"},
      {"no tabs", "plain\n", "plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TabWriter tw;
    tw.Write(c.in);
    EXPECT_EQ(tw.Flush(), c.want);
  }
}

TEST(TabWriter, WritesInPiecesAndStartsAfreshAfterFlush) {
  TabWriter tw;
  tw.Write("RE");
  tw.Write("F\tNA");
  tw.Write("ME\nlfd_x\tdocs\n");
  EXPECT_EQ(tw.Flush(), "REF    NAME\nlfd_x  docs\n");
  tw.Write("a\tb\n");
  EXPECT_EQ(tw.Flush(), "a  b\n");
}

}  // namespace
}  // namespace ostrel::cmd
