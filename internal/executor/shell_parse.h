// A small parser of shell scripts in the bash dialect, enough to find the
// simple commands a script runs at its top level: lists, pipelines, "&&",
// "||", "&", coproc, simple commands with each word's raw text (quotes,
// expansions and substitutions kept as written), redirections, here-
// documents and comments. Compound commands (groups, subshells, if, case,
// loops, [[ ]], (( )), functions) are parsed to their ends but not looked
// into. What it cannot parse is an error.
//
//   auto stmts = TRY(parseShell("cd /tmp && screencapture -x a.png"));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::executor {

struct ShellWord {
  std::string raw;     // exactly as written
  bool plain = false;  // no quoting, escape, expansion or substitution
};

struct ShellStmt;

struct ShellCommand {
  enum class Kind { Simple, And, Or, Pipe, Compound };
  Kind kind = Kind::Simple;
  // Simple: the words, without leading assignments and redirections.
  std::vector<ShellWord> words;
  // And, Or, Pipe: the two sides.
  std::unique_ptr<ShellStmt> left, right;
};

struct ShellStmt {
  ShellCommand cmd;
  bool background = false;  // ended by "&"
  bool coproc = false;      // run by "coproc"
};

// The scripts' longest accepted nesting of commands and substitutions.
inline constexpr int maxShellDepth = 200;

base::Result<std::vector<ShellStmt>> parseShell(std::string_view script);

}  // namespace ostrel::executor
