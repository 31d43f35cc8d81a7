#include "cmd/ostrel/tabwriter.h"

#include "base/text.h"

namespace ostrel::cmd {

namespace {

int runeCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = base::DecodeRune(s, i);
    i += r.Size ? r.Size : 1;
  }
  return n;
}

}  // namespace

void TabWriter::Write(std::string_view text) {
  while (!text.empty()) {
    size_t end = 0;
    while (end < text.size() && text[end] != '\t' && text[end] != '\n') ++end;
    if (end == text.size()) end = std::string_view::npos;
    Cell& cell = lines_.back().back();
    cell.Text.append(text.substr(0, end));
    if (end == std::string_view::npos) return;
    cell.Width = runeCount(cell.Text);
    if (text[end] == '\t')
      lines_.back().push_back(Cell{});
    else
      lines_.push_back(Line{Cell{}});
    text.remove_prefix(end + 1);
  }
}

std::string TabWriter::Flush() {
  lines_.back().back().Width = runeCount(lines_.back().back().Text);
  std::string out;
  format(out, 0, lines_.size(), 0);
  lines_ = {Line{Cell{}}};
  widths_.clear();
  return out;
}

// Column `column` of lines [line0, line1): each run of consecutive lines that
// have a tab-terminated cell there is one block with one width, and the next
// column is laid out inside each block.
void TabWriter::format(std::string& out, size_t line0, size_t line1, size_t column) {
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(out, line0, i);
    line0 = i;
    int width = opts_.MinWidth;
    for (; i < line1; ++i) {
      const Line& line = lines_[i];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].Width + opts_.Padding);
    }
    widths_.push_back(width);
    format(out, line0, i, column + 1);
    widths_.pop_back();
    // Line i, where the block ended, has no cell in this column: the
    // loop's step passes over it.
    line0 = i;
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].Text;
      if (j < widths_.size()) out.append(static_cast<size_t>(std::max(0, widths_[j] - line[j].Width)), ' ');
    }
    // The buffer's last line is the unfinished one: no line end of its own.
    if (i + 1 < lines_.size()) out.push_back('\n');
  }
}

}  // namespace ostrel::cmd
