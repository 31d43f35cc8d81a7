// The bash-dialect parser: recursive descent straight over the script's
// bytes, so each word keeps its raw text. Substitutions ($( ), <( ), >( ))
// are parsed as scripts of their own, so their quotes and parentheses end
// where the shell's do; here-document bodies are read at the newline that
// ends the line of their operator.
#include "internal/executor/shell_parse.h"

#include <set>

#include "base/text.h"

namespace ostrel::executor {

namespace {

const base::Error errShellSyntax = base::New("shell: syntax error");

bool blank(char c) { return c == ' ' || c == '\t'; }
bool meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}
bool nameStart(char c) { return base::IsAlphaASCII(c) || c == '_'; }
bool nameChar(char c) { return nameStart(c) || base::IsDigitASCII(c); }

struct HereDoc {
  std::string delim;
  bool strip = false;  // <<- drops leading tabs
};

class ShellParser {
 public:
  explicit ShellParser(std::string_view s) : s_(s) {}

  base::Result<std::vector<ShellStmt>> file() {
    auto out = TRY(list(Stop{}));
    if (pos_ < s_.size()) return fail();
    if (!heredocs_.empty()) return fail();
    return out;
  }

 private:
  // Where a list ends: a reserved word at command position, ")", or ";;".
  struct Stop {
    std::set<std::string_view> words;
    bool paren = false;
    bool caseItem = false;
  };

  base::Error fail() const { return base::Wrapf(errShellSyntax, "at byte {}", pos_); }
  bool at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  char peek(size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
  bool end() const { return pos_ >= s_.size(); }

  // Blanks, line continuations and a comment up to (not past) the newline.
  void skipBlanks() {
    for (;;) {
      if (blank(peek())) {
        ++pos_;
      } else if (peek() == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else if (peek() == '#') {
        while (!end() && peek() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }
  // A newline: pending here-document bodies follow it.
  base::Error newline() {
    ++pos_;
    for (const auto& h : heredocs_) TRY(hereBody(h));
    heredocs_.clear();
    return {};
  }
  base::Error skipNewlines() {
    for (;;) {
      skipBlanks();
      if (peek() != '\n') return {};
      TRY(newline());
    }
  }
  base::Error hereBody(const HereDoc& h) {
    for (;;) {
      if (end()) return fail();  // no closing line
      size_t eol = s_.find('\n', pos_);
      std::string_view line = s_.substr(pos_, eol == std::string_view::npos ? std::string_view::npos : eol - pos_);
      pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      if (h.strip)
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      if (line == h.delim) return {};
    }
  }

  // The plain word at the cursor when it is exactly w (a reserved word).
  bool reserved(std::string_view w) const {
    if (!at(w)) return false;
    char next = pos_ + w.size() < s_.size() ? s_[pos_ + w.size()] : '\0';
    return next == '\0' || meta(next);
  }
  bool stopsAt(const Stop& stop) const {
    if (end()) return true;
    if (stop.paren && peek() == ')') return true;
    if (stop.caseItem && (at(";;") || at(";&"))) return true;
    for (auto w : stop.words)
      if (reserved(w)) return true;
    return false;
  }

  base::Result<std::vector<ShellStmt>> list(const Stop& stop) {
    if (++depth_ > maxShellDepth) return fail();
    std::vector<ShellStmt> out;
    for (;;) {
      TRY(skipNewlines());
      if (stopsAt(stop)) break;
      ShellStmt st = TRY(andOr());
      skipBlanks();
      if (peek() == '&' && peek(1) != '&' && peek(1) != '>') {
        ++pos_;
        st.background = true;
      } else if (peek() == ';' && peek(1) != ';' && peek(1) != '&') {
        ++pos_;
      } else if (peek() == '\n') {
        TRY(newline());
      } else if (!stopsAt(stop)) {
        return fail();
      }
      out.push_back(std::move(st));
    }
    --depth_;
    return out;
  }

  base::Result<ShellStmt> andOr() {
    ShellStmt left = TRY(pipeline());
    for (;;) {
      skipBlanks();
      ShellCommand::Kind kind;
      if (at("&&")) {
        kind = ShellCommand::Kind::And;
      } else if (at("||")) {
        kind = ShellCommand::Kind::Or;
      } else {
        return left;
      }
      pos_ += 2;
      TRY(skipNewlines());
      ShellStmt right = TRY(pipeline());
      left = join(kind, std::move(left), std::move(right));
    }
  }

  static ShellStmt join(ShellCommand::Kind kind, ShellStmt l, ShellStmt r) {
    ShellStmt st;
    st.cmd.kind = kind;
    st.cmd.left = std::make_unique<ShellStmt>(std::move(l));
    st.cmd.right = std::make_unique<ShellStmt>(std::move(r));
    return st;
  }

  base::Result<ShellStmt> pipeline() {
    skipBlanks();
    if (reserved("time")) {
      pos_ += 4;
      skipBlanks();
      if (reserved("-p")) pos_ += 2;
      skipBlanks();
    }
    while (reserved("!")) {
      ++pos_;
      skipBlanks();
    }
    ShellStmt left = TRY(command());
    for (;;) {
      skipBlanks();
      if (!(peek() == '|' && peek(1) != '|')) return left;
      pos_ += at("|&") ? 2 : 1;
      TRY(skipNewlines());
      ShellStmt right = TRY(command());
      left = join(ShellCommand::Kind::Pipe, std::move(left), std::move(right));
    }
  }

  base::Result<ShellStmt> compound() {
    ShellStmt st;
    st.cmd.kind = ShellCommand::Kind::Compound;
    return st;
  }

  base::Result<ShellStmt> command() {
    skipBlanks();
    if (end()) return fail();
    if (reserved("coproc")) return coprocCommand();
    if (peek() == '(') return subshellOrArithmetic();
    if (reserved("{")) return braceGroup();
    if (reserved("[[")) return conditionalCommand();
    if (reserved("if")) return ifCommand();
    if (reserved("while") || reserved("until")) return whileCommand();
    if (reserved("for") || reserved("select")) return forCommand();
    if (reserved("case")) return caseCommand();
    if (reserved("function")) return functionDefinition();
    for (auto w : {"then", "elif", "else", "fi", "do", "done", "esac", "}", "in", "]]"})
      if (reserved(w)) return fail();
    return simple();
  }

  // A coprocess; it counts as one compound command.
  base::Result<ShellStmt> coprocCommand() {
    pos_ += 6;
    skipBlanks();
    // coproc NAME compound, or coproc command.
    size_t save = pos_;
    if (nameStart(peek())) {
      size_t e = pos_;
      while (e < s_.size() && nameChar(s_[e])) ++e;
      size_t after = e;
      while (after < s_.size() && blank(s_[after])) ++after;
      std::string_view next = s_.substr(after);
      if (e < s_.size() && blank(s_[e]) &&
          (next.starts_with("{") || next.starts_with("(") || next.starts_with("while") ||
           next.starts_with("until") || next.starts_with("if") || next.starts_with("for") ||
           next.starts_with("case") || next.starts_with("[[")))
        pos_ = after;
      else
        pos_ = save;
    }
    ShellStmt inner = TRY(command());
    ShellStmt st;
    st.cmd.kind = ShellCommand::Kind::Compound;
    st.coproc = true;
    return st;
  }

  // "( list )" or "(( expression ))".
  base::Result<ShellStmt> subshellOrArithmetic() {
    if (peek(1) == '(') {
      TRY(arith());
    } else {
      ++pos_;
      TRY(list(Stop{.paren = true}));
      if (peek() != ')') return fail();
      ++pos_;
    }
    TRY(redirects());
    return compound();
  }

  // "{ list; }".
  base::Result<ShellStmt> braceGroup() {
    ++pos_;
    TRY(list(Stop{.words = {"}"}}));
    if (!reserved("}")) return fail();
    ++pos_;
    TRY(redirects());
    return compound();
  }

  // "[[ expression ]]".
  base::Result<ShellStmt> conditionalCommand() {
    pos_ += 2;
    TRY(condition());
    TRY(redirects());
    return compound();
  }

  // "if list; then list; [elif list; then list;]... [else list;] fi".
  base::Result<ShellStmt> ifCommand() {
    pos_ += 2;
    TRY(list(Stop{.words = {"then"}}));
    TRY(expect("then"));
    for (;;) {
      TRY(list(Stop{.words = {"elif", "else", "fi"}}));
      if (reserved("elif")) {
        pos_ += 4;
        TRY(list(Stop{.words = {"then"}}));
        TRY(expect("then"));
        continue;
      }
      if (reserved("else")) {
        pos_ += 4;
        TRY(list(Stop{.words = {"fi"}}));
      }
      TRY(expect("fi"));
      break;
    }
    TRY(redirects());
    return compound();
  }

  // "while list; do list; done", and the same with "until".
  base::Result<ShellStmt> whileCommand() {
    pos_ += 5;
    TRY(list(Stop{.words = {"do"}}));
    TRY(doGroup());
    TRY(redirects());
    return compound();
  }

  // "for NAME [in words]; do list; done", "for (( ... ))", and "select".
  base::Result<ShellStmt> forCommand() {
    pos_ += reserved("for") ? 3 : 6;
    skipBlanks();
    if (at("((")) {
      TRY(arith());
    } else {
      if (!nameStart(peek())) return fail();
      while (nameChar(peek())) ++pos_;
      TRY(skipNewlines());
      if (reserved("in")) {
        pos_ += 2;
        for (;;) {
          skipBlanks();
          if (peek() == ';' || peek() == '\n' || end()) break;
          TRY(word());
        }
      }
    }
    skipBlanks();
    if (peek() == ';') ++pos_;
    TRY(skipNewlines());
    if (reserved("{")) {
      ++pos_;
      TRY(list(Stop{.words = {"}"}}));
      TRY(expect("}"));
    } else {
      TRY(doGroup());
    }
    TRY(redirects());
    return compound();
  }

  // "case word in [(] pattern [| pattern]...) list ;; ... esac".
  base::Result<ShellStmt> caseCommand() {
    pos_ += 4;
    skipBlanks();
    TRY(word());
    TRY(skipNewlines());
    TRY(expect("in"));
    for (;;) {
      TRY(skipNewlines());
      if (reserved("esac")) break;
      if (peek() == '(') ++pos_;
      for (;;) {
        skipBlanks();
        TRY(word());
        skipBlanks();
        if (peek() == '|') {
          ++pos_;
          continue;
        }
        break;
      }
      if (peek() != ')') return fail();
      ++pos_;
      TRY(list(Stop{.words = {"esac"}, .caseItem = true}));
      if (at(";;&")) {
        pos_ += 3;
      } else if (at(";;") || at(";&")) {
        pos_ += 2;
      } else if (!reserved("esac")) {
        return fail();
      }
    }
    pos_ += 4;
    TRY(redirects());
    return compound();
  }

  // "function NAME [()] command".
  base::Result<ShellStmt> functionDefinition() {
    pos_ += 8;
    skipBlanks();
    TRY(word());
    skipBlanks();
    if (at("()")) pos_ += 2;
    TRY(skipNewlines());
    TRY(command());
    return compound();
  }

  base::Error expect(std::string_view w) {
    TRY(skipNewlines());
    if (!reserved(w)) return fail();
    pos_ += w.size();
    return {};
  }
  base::Error doGroup() {
    TRY(expect("do"));
    TRY(list(Stop{.words = {"done"}}));
    return expect("done");
  }

  // (( ... )): to the "))" that closes it.
  base::Error arith() {
    pos_ += 2;
    int parens = 0;
    for (;;) {
      if (end()) return fail();
      char c = peek();
      if (c == ')' && parens == 0) {
        if (peek(1) != ')') return fail();
        pos_ += 2;
        return {};
      }
      if (c == '(') ++parens;
      if (c == ')') --parens;
      if (c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\') {
        bool plain = true;
        TRY(wordPart(plain));
      } else {
        ++pos_;
      }
    }
  }

  // [[ ... ]]: words and operators up to a "]]" word.
  base::Error condition() {
    for (;;) {
      TRY(skipNewlines());
      if (end()) return fail();
      if (reserved("]]")) {
        pos_ += 2;
        return {};
      }
      char c = peek();
      if (c == '(' || c == ')' || c == '<' || c == '>' || c == '&' || c == '|' || c == ';') {
        ++pos_;
      } else {
        TRY(word());
      }
    }
  }

  // Redirections after a compound command.
  base::Error redirects() {
    for (;;) {
      skipBlanks();
      if (!redirectAhead()) return {};
      TRY(redirect());
    }
  }

  // A redirection starts here: [n|{name}] then < or > (not a process
  // substitution), or &>.
  bool redirectAhead() const {
    size_t p = pos_;
    if (p < s_.size() && s_[p] == '{') {
      size_t e = p + 1;
      while (e < s_.size() && nameChar(s_[e])) ++e;
      if (e > p + 1 && e < s_.size() && s_[e] == '}') p = e + 1;
    } else {
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    }
    if (p >= s_.size()) return false;
    if (s_[p] == '&' && p + 1 < s_.size() && s_[p + 1] == '>') return true;
    if (s_[p] != '<' && s_[p] != '>') return false;
    return !(p + 1 < s_.size() && s_[p + 1] == '(');
  }

  base::Error redirect() {
    if (peek() == '{') {
      while (peek() != '}') ++pos_;
      ++pos_;
    }
    while (peek() >= '0' && peek() <= '9') ++pos_;
    bool here = false, strip = false;
    if (at("<<<")) {
      pos_ += 3;
    } else if (at("<<-")) {
      pos_ += 3;
      here = strip = true;
    } else if (at("<<")) {
      pos_ += 2;
      here = true;
    } else if (at("&>>") || at(">>") || at(">|") || at("<>") || at("<&") || at(">&") || at("&>")) {
      pos_ += at("&>>") ? 3 : 2;
    } else {
      ++pos_;
    }
    skipBlanks();
    if (end() || meta(peek())) return fail();
    size_t start = pos_;
    TRY(word());
    if (here) heredocs_.push_back({unquote(s_.substr(start, pos_ - start)), strip});
    return {};
  }

  // A here-document delimiter's text: quotes and backslashes removed.
  static std::string unquote(std::string_view w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      char c = w[i];
      if (c == '\'' || c == '"') continue;
      if (c == '\\' && i + 1 < w.size()) c = w[++i];
      out += c;
    }
    return out;
  }

  base::Result<ShellStmt> simple() {
    ShellStmt st;
    bool assigning = true;
    for (;;) {
      skipBlanks();
      if (end() || peek() == '\n' || peek() == ';' || peek() == '|' || peek() == ')' ||
          (peek() == '&' && peek(1) != '>'))
        break;
      if (peek() == '(') {
        // name() compound: a function definition.
        if (st.cmd.words.size() == 1 && st.cmd.words[0].plain && peek(1) == ')') {
          pos_ += 2;
          TRY(skipNewlines());
          TRY(command());
          return compound();
        }
        return fail();
      }
      if (redirectAhead()) {
        TRY(redirect());
        continue;
      }
      size_t start = pos_;
      bool plain = TRY(word());
      std::string_view raw = s_.substr(start, pos_ - start);
      if (assigning && isAssignment(raw)) {
        // NAME=(a b c): an array, to its ")".
        if (raw.back() == '=' && peek() == '(') TRY(arrayValue());
        continue;
      }
      assigning = false;
      st.cmd.words.push_back({std::string(raw), plain});
    }
    if (st.cmd.words.empty() && st.cmd.kind == ShellCommand::Kind::Simple) {
      // Only assignments or redirections: a command with no words.
    }
    return st;
  }

  static bool isAssignment(std::string_view w) {
    if (w.empty() || !nameStart(w[0])) return false;
    size_t i = 1;
    while (i < w.size() && nameChar(w[i])) ++i;
    if (i < w.size() && w[i] == '[') {
      size_t close = w.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    }
    if (i < w.size() && w[i] == '+') ++i;
    return i < w.size() && w[i] == '=';
  }

  base::Error arrayValue() {
    ++pos_;
    for (;;) {
      TRY(skipNewlines());
      if (end()) return fail();
      if (peek() == ')') {
        ++pos_;
        return {};
      }
      TRY(word());
    }
  }

  // One word; returns whether it is plain.
  base::Result<bool> word() {
    if (++depth_ > maxShellDepth) return fail();
    bool plain = true;
    size_t start = pos_;
    while (!end() && !meta(peek())) TRY(wordPart(plain));
    // <( ) and >( ) inside or as a word.
    while (!end() && (peek() == '<' || peek() == '>') && peek(1) == '(') {
      plain = false;
      pos_ += 2;
      TRY(list(Stop{.paren = true}));
      if (peek() != ')') return fail();
      ++pos_;
      while (!end() && !meta(peek())) TRY(wordPart(plain));
    }
    --depth_;
    if (pos_ == start) return fail();
    return plain;
  }

  base::Error wordPart(bool& plain) {
    char c = peek();
    if (c == '\\') {
      plain = false;
      pos_ += end() || pos_ + 1 >= s_.size() ? 1 : 2;
      return {};
    }
    if (c == '\'') {
      plain = false;
      size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return fail();
      pos_ = close + 1;
      return {};
    }
    if (c == '"') {
      plain = false;
      return doubleQuoted();
    }
    if (c == '`') {
      plain = false;
      return backquoted();
    }
    if (c == '$') {
      if (peek(1) == '\'') {
        plain = false;
        pos_ += 2;
        return ansiQuoted();
      }
      if (peek(1) == '"') {
        plain = false;
        ++pos_;
        return doubleQuoted();
      }
      return dollar(plain);
    }
    ++pos_;
    return {};
  }

  base::Error ansiQuoted() {
    for (;;) {
      if (end()) return fail();
      char c = peek();
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '\'') return {};
    }
  }

  base::Error doubleQuoted() {
    ++pos_;
    for (;;) {
      if (end()) return fail();
      char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      bool plain = false;
      if (c == '`') {
        TRY(backquoted());
      } else if (c == '$') {
        TRY(dollar(plain));
      } else {
        ++pos_;
      }
    }
  }

  base::Error backquoted() {
    ++pos_;
    for (;;) {
      if (end()) return fail();
      char c = peek();
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '`') return {};
    }
  }

  // $name, $1, $@, ${...}, $(...), $((...)); a lone "$" is literal.
  base::Error dollar(bool& plain) {
    char n = peek(1);
    if (n == '(' && peek(2) == '(') {
      plain = false;
      ++pos_;
      return arith();
    }
    if (n == '(') {
      plain = false;
      pos_ += 2;
      TRY(list(Stop{.paren = true}));
      if (peek() != ')') return fail();
      ++pos_;
      return {};
    }
    if (n == '{') {
      plain = false;
      pos_ += 2;
      int braces = 1;
      for (;;) {
        if (end()) return fail();
        char c = peek();
        if (c == '}' && --braces == 0) {
          ++pos_;
          return {};
        }
        if (c == '{') ++braces;
        if (c == '\'' || c == '"' || c == '`' || c == '\\' || (c == '$' && peek(1) != '}')) {
          bool p = false;
          TRY(wordPart(p));
        } else {
          ++pos_;
        }
      }
    }
    if (nameStart(n)) {
      plain = false;
      ++pos_;
      while (nameChar(peek())) ++pos_;
      return {};
    }
    if ((n >= '0' && n <= '9') || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' ||
        n == '!') {
      plain = false;
      pos_ += 2;
      return {};
    }
    ++pos_;
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<HereDoc> heredocs_;
};

}  // namespace

base::Result<std::vector<ShellStmt>> parseShell(std::string_view script) { return ShellParser(script).file(); }

}  // namespace ostrel::executor
