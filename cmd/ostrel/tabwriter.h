// An elastic tab-stop writer: tab-terminated cells of consecutive lines line
// up in columns padded with spaces. A line's last cell (after its last tab)
// takes no part in the alignment, and a line with fewer cells ends the
// column blocks it does not reach.
//
//   cmd::TabWriter tw({.MinWidth = 0, .Padding = 2});
//   tw.Write("ID\tTYPE\n");
//   tw.Write("cfm_1\tnetwork\n");
//   out << tw.Flush();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cmd {

struct TabWriterOptions {
  int MinWidth = 0;  // the narrowest a column is, padding included
  int TabWidth = 4;  // kept for the writer's contract; cells pad with spaces
  int Padding = 2;   // added to the widest cell of a column
};

class TabWriter {
 public:
  explicit TabWriter(TabWriterOptions opts = {}) : opts_(opts) {}
  // Buffers text; only "\t" and "\n" are special. Cells are measured in
  // code points.
  void Write(std::string_view text);
  // The aligned text of everything written so far; the writer is then empty.
  // An unfinished last line is written without a line end.
  std::string Flush();

 private:
  struct Cell {
    std::string Text;
    int Width = 0;
  };
  using Line = std::vector<Cell>;
  void format(std::string& out, size_t line0, size_t line1, size_t column);
  void writeLines(std::string& out, size_t line0, size_t line1);

  TabWriterOptions opts_;
  std::vector<Line> lines_{Line{Cell{}}};
  std::vector<int> widths_;
};

}  // namespace ostrel::cmd
