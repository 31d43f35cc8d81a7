#include "base/json.h"

#include "base/encoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace base::json {

namespace {

// Marks a binary node made by Raw(): Encode writes its bytes as they are.
constexpr uint64_t kRawSubtype = 0x6a736f6e;  // "json"

constexpr char kJSONHex[] = "0123456789abcdef";

// JSON's whitespace: not the kit's IsSpaceASCII, which also takes \v and \f.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

// Four hex digits at s[pos], -1 when malformed.
int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    int h = HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

bool isHighSurrogate(int r) { return r >= 0xD800 && r <= 0xDBFF; }
bool isLowSurrogate(int r) { return r >= 0xDC00 && r <= 0xDFFF; }

// Whether a \u escape of a low surrogate (the second half of a pair) starts
// at s[pos].
bool lowSurrogateEscapeAt(std::string_view s, size_t pos) {
  return pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u' && isLowSurrogate(hex4(s, pos + 2));
}

// The end of the run of string bytes at s[pos] that holds no escape and no
// closing quote.
size_t plainRunEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] != '"' && s[pos] != '\\') ++pos;
  return pos;
}

// A byte as error texts show it: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  AppendRune(r, c);
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntaxError(std::string text, size_t offset) {
  auto info = std::make_shared<SyntaxErrorInfo>();
  info->Offset = offset;
  return WithDetail(std::move(info), std::move(text), ErrSyntax);
}

Error unexpectedEnd(size_t offset) { return syntaxError("unexpected end of JSON input", offset); }

Error invalidChar(std::string_view s, size_t pos, std::string_view context) {
  if (pos >= s.size()) return unexpectedEnd(pos);
  return syntaxError(fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(s[pos])), context),
                     pos);
}

// What a scan learnt besides the value's end.
struct ScanInfo {
  bool badUTF8 = false;        // invalid UTF-8 inside a string
  bool loneSurrogate = false;  // a \uD800-\uDFFF escape not in a valid pair
  bool innerSpace = false;     // whitespace between the value's tokens
};

// Checks one JSON value starting exactly at pos and returns its end. Works
// without recursion, so nesting depth costs no stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // One loop with an explicit stack rather than a recursion per container,
  // so that no nesting can exhaust the thread's stack.
  Result<size_t> Value(size_t pos) {
    enum class Next { Value, AfterValue };
    Next next = Next::Value;
    for (;;) {
      if (next == Next::Value) {
        if (pos >= s_.size()) return unexpectedEnd(pos);
        char c = s_[pos];
        if (c == '{' || c == '[') {
          if (stack_.size() >= static_cast<size_t>(MaxDepth)) return ErrTooDeep;
          stack_.push_back(c);
          pos = space(pos + 1);
          if (pos < s_.size() && s_[pos] == (c == '{' ? '}' : ']')) {
            stack_.pop_back();
            ++pos;
            next = Next::AfterValue;
            continue;
          }
          if (c == '{') {
            pos = TRY(key(pos));
            continue;  // next is still Value
          }
          continue;
        }
        if (c == '"') {
          pos = TRY(string(pos));
        } else if (c == '-' || IsDigitASCII(c)) {
          pos = TRY(number(pos));
        } else if (c == 't') {
          pos = TRY(literal(pos, "true"));
        } else if (c == 'f') {
          pos = TRY(literal(pos, "false"));
        } else if (c == 'n') {
          pos = TRY(literal(pos, "null"));
        } else {
          return invalidChar(s_, pos, "looking for beginning of value");
        }
        next = Next::AfterValue;
        continue;
      }
      // After a value: close containers or go on to the next element.
      if (stack_.empty()) return pos;
      pos = space(pos);
      if (pos >= s_.size()) return unexpectedEnd(pos);
      char c = s_[pos];
      if (stack_.back() == '{') {
        if (c == '}') {
          stack_.pop_back();
          ++pos;
        } else if (c == ',') {
          pos = TRY(key(space(pos + 1)));
          next = Next::Value;
        } else {
          return invalidChar(s_, pos, "after object key:value pair");
        }
      } else {
        if (c == ']') {
          stack_.pop_back();
          ++pos;
        } else if (c == ',') {
          pos = space(pos + 1);
          next = Next::Value;
        } else {
          return invalidChar(s_, pos, "after array element");
        }
      }
    }
  }

  const ScanInfo& info() const { return info_; }

 private:
  size_t space(size_t pos) {
    size_t end = skipSpace(s_, pos);
    if (end != pos) info_.innerSpace = true;
    return end;
  }

  // A member's key and colon; returns where its value starts.
  Result<size_t> key(size_t pos) {
    if (pos >= s_.size()) return unexpectedEnd(pos);
    if (s_[pos] != '"') return invalidChar(s_, pos, "looking for beginning of object key string");
    pos = space(TRY(string(pos)));
    if (pos >= s_.size()) return unexpectedEnd(pos);
    if (s_[pos] != ':') return invalidChar(s_, pos, "after object key");
    return space(pos + 1);
  }

  Result<size_t> string(size_t pos) {
    ++pos;  // opening quote
    const size_t n = s_.size();
    while (pos < n) {
      auto c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') return pos + 1;
      if (c == '\\') {
        if (pos + 1 >= n) return unexpectedEnd(n);
        char e = s_[pos + 1];
        if (e == 'u') {
          int r = hex4(s_, pos + 2);
          if (r < 0) {
            for (size_t i = pos + 2; i < pos + 6; ++i) {
              if (i >= n) return unexpectedEnd(n);
              if (HexDigitValue(s_[i]) < 0) return invalidChar(s_, i, "in \\u hexadecimal character escape");
            }
          }
          pos += 6;
          if (isHighSurrogate(r)) {
            if (lowSurrogateEscapeAt(s_, pos)) {
              pos += 6;
            } else {
              info_.loneSurrogate = true;
            }
          } else if (isLowSurrogate(r)) {
            info_.loneSurrogate = true;
          }
          continue;
        }
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos += 2;
          continue;
        }
        return invalidChar(s_, pos + 1, "in string escape code");
      }
      if (c < 0x20) return invalidChar(s_, pos, "in string literal");
      if (c < 0x80) {
        ++pos;
        continue;
      }
      auto d = DecodeRune(s_, pos);
      if (d.Size == 1) info_.badUTF8 = true;
      pos += d.Size;
    }
    return unexpectedEnd(n);
  }

  Result<size_t> number(size_t pos) {
    const size_t start = pos, n = s_.size();
    auto digit = [&](size_t i) { return i < n && IsDigitASCII(s_[i]); };
    auto need = [&](size_t i) -> Error {
      if (i >= n) return unexpectedEnd(n);
      return invalidChar(s_, i, "in numeric literal");
    };
    bool exp = false;
    if (s_[pos] == '-') ++pos;
    if (!digit(pos)) return need(pos);
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (digit(pos)) ++pos;
    }
    if (pos < n && s_[pos] == '.') {
      ++pos;
      if (!digit(pos)) return need(pos);
      while (digit(pos)) ++pos;
    }
    if (pos < n && (s_[pos] == 'e' || s_[pos] == 'E')) {
      exp = true;
      ++pos;
      if (pos < n && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (!digit(pos)) return need(pos);
      while (digit(pos)) ++pos;
    }
    // Only an exponent or some 300 digits can leave the range of a double.
    // Every check refuses what the decoder would refuse.
    if (exp || pos - start > 300) {
      std::string text(s_.substr(start, pos - start));
      double v = std::strtod(text.c_str(), nullptr);
      if (std::isinf(v)) return Mask(ErrNumberRange, fmt::format("json: number {} out of range", text));
    }
    return pos;
  }

  Result<size_t> literal(size_t pos, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos + i >= s_.size()) return unexpectedEnd(s_.size());
      if (s_[pos + i] != word[i]) {
        return invalidChar(s_, pos + i, fmt::format("in literal {} (expecting {})", word, quoteChar(word[i])));
      }
    }
    return pos + word.size();
  }

  std::string_view s_;
  std::string stack_;
  ScanInfo info_;
};

// Checks that text is one value with nothing but whitespace around it.
Result<ScanInfo> scanWhole(std::string_view text, size_t* begin = nullptr, size_t* end = nullptr) {
  Scanner sc(text);
  size_t start = skipSpace(text, 0);
  size_t stop = TRY(sc.Value(start));
  size_t after = skipSpace(text, stop);
  if (after != text.size()) return invalidChar(text, after, "after top-level value");
  if (begin) *begin = start;
  if (end) *end = stop;
  return sc.info();
}

// Appends string bytes (no quote, no backslash among them) with "<", ">",
// "&" (when escapeHTML) and U+2028, U+2029 escaped as the encoder writes them.
void appendEscapedRun(std::string& out, std::string_view run, bool escapeHTML) {
  size_t start = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out.append(run.substr(start, i - start));
      out.append({'\\', 'u', '0', '0', kJSONHex[(c >> 4) & 0xF], kJSONHex[c & 0xF]});
      start = i + 1;
    } else if (c == '\xE2' && i + 2 < run.size() && run[i + 1] == '\x80' && (run[i + 2] == '\xA8' || run[i + 2] == '\xA9')) {
      out.append(run.substr(start, i - start));
      out.append(run[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
      start = i + 1;
    }
  }
  out.append(run.substr(start));
}

// Copies checked JSON text, rewriting what needs it: whitespace between
// tokens dropped (stripSpace), each invalid UTF-8 byte in strings replaced by
// badByte, lone surrogate escapes replaced by \ufffd (fixSurrogates), and
// string bytes escaped as the encoder escapes them (escape).
std::string rewrite(std::string_view s, bool stripSpace, std::string_view badByte, bool fixSurrogates,
                    std::optional<bool> escape = std::nullopt) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c != '"') {
      if (!(stripSpace && isSpace(c))) out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('"');
    ++i;
    while (i < n && s[i] != '"') {
      if (s[i] == '\\') {
        if (s[i + 1] == 'u') {
          int r = hex4(s, i + 2);
          if (isHighSurrogate(r) && lowSurrogateEscapeAt(s, i + 6)) {
            out.append(s.substr(i, 12));
            i += 12;
          } else if (fixSurrogates && (isHighSurrogate(r) || isLowSurrogate(r))) {
            out.append("\\ufffd");
            i += 6;
          } else {
            out.append(s.substr(i, 6));
            i += 6;
          }
        } else {
          out.append(s.substr(i, 2));
          i += 2;
        }
        continue;
      }
      size_t end = plainRunEnd(s, i);
      if (escape) {
        std::string run;
        AppendRepairedUTF8(run, s.substr(i, end - i), badByte);
        appendEscapedRun(out, run, *escape);
      } else {
        AppendRepairedUTF8(out, s.substr(i, end - i), badByte);
      }
      i = end;
    }
    out.push_back('"');
    ++i;
  }
  return out;
}

// The text of a checked JSON string literal (quotes included), unescaped.
std::string unquote(std::string_view lit) {
  std::string out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\') {
      char e = s[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: out.push_back(e); break;  // " \ /
        }
        i += 2;
        continue;
      }
      int r = hex4(s, i + 2);
      i += 6;
      if (isHighSurrogate(r) && lowSurrogateEscapeAt(s, i)) {
        int lo = hex4(s, i + 2);
        i += 6;
        AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
      } else {
        AppendRune(out, static_cast<char32_t>(r));  // a lone surrogate becomes U+FFFD
      }
      continue;
    }
    size_t end = std::min(s.find('\\', i), s.size());
    AppendRepairedUTF8(out, s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string_view typeOfText(std::string_view s, size_t pos) {
  switch (s[pos]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// ---- Encoder ----

// Bytes below 0x80 written as they are; the rest need a look.
struct SafeTable {
  bool plain[256];
  bool html[256];
  constexpr SafeTable() : plain{}, html{} {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// True when none of the eight bytes at p needs escaping or a UTF-8 check.
// Each test flags a byte in the word's top bits; "any" is exact for all.
inline bool plainWord(const unsigned char* p) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t below20 = (w - ones * 0x20) & ~w;
  const uint64_t q = w ^ (ones * '"');
  const uint64_t quote = (q - ones) & ~q;
  const uint64_t b = w ^ (ones * '\\');
  const uint64_t backslash = (b - ones) & ~b;
  return ((w | below20 | quote | backslash) & highs) == 0;
}

// The escape of one ASCII byte that may not appear as it is.
void appendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    default: out.append({'\\', 'u', '0', '0', kJSONHex[c >> 4], kJSONHex[c & 0xF]}); break;
  }
}

void appendStringImpl(std::string& out, std::string_view s, bool escapeHTML) {
  const bool* safe = escapeHTML ? kSafe.html : kSafe.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0, i = 0;
  // Without HTML escaping, plain text goes eight bytes at a time: at the
  // start and after each escape.
  auto skipPlain = [&] {
    if (!escapeHTML) {
      while (i + 8 <= n && plainWord(p + i)) i += 8;
    }
  };
  skipPlain();
  while (i < n && safe[p[i]]) ++i;
  if (i == n) {
    // Nothing to escape (the usual case): the quoted text in one write.
    const size_t at = out.size();
    out.resize_and_overwrite(at + n + 2, [&](char* buf, size_t) {
      buf[at] = '"';
      if (n) std::memcpy(buf + at + 1, s.data(), n);
      buf[at + n + 1] = '"';
      return at + n + 2;
    });
    return;
  }
  out.push_back('"');
  while (i < n) {
    unsigned char c = p[i];
    if (safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      appendASCIIEscape(out, c);
      start = ++i;
      skipPlain();
      continue;
    }
    auto d = DecodeRune(s, i);
    if (d.Size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(d.Rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.Size;
      start = i;
      continue;
    }
    i += d.Size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

Error appendFloatImpl(std::string& out, double f) {
  if (std::isnan(f)) return Mask(ErrUnsupportedValue, "json: unsupported value: NaN");
  if (std::isinf(f)) return Mask(ErrUnsupportedValue, f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back to f, then laid out: in exponent
  // form below 1e-6 and from 1e21 on, else as a plain decimal padded with
  // zeros (2^63 is 9223372036854776000, not its exact binary value).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // A one-digit exponent is written without its leading zero: 1e-7.
    if (sci.size() >= 4 && sci[sci.size() - 2] == '0' && sci[sci.size() - 3] == '-' && sci[sci.size() - 4] == 'e') {
      out.append(sci.substr(0, sci.size() - 2));
      out.push_back(sci.back());
    } else {
      out.append(sci);
    }
    return {};
  }
  size_t e = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (IsDigitASCII(c)) digits.push_back(c);
  }
  // Negative zero is written "0": the decoder reads "-0" as the integer 0,
  // so "-0" would not read back to the bytes it was written as.
  if (f < 0) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp10 + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
  return {};
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

class Encoder {
 public:
  Encoder(std::string& out, const EncodeOptions& o) : out_(out), o_(o) {}

  Error Value(const json::Value& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out_.append("null"); return {};
      case nlohmann::json::value_t::boolean: out_.append(v.get<bool>() ? "true" : "false"); return {};
      case nlohmann::json::value_t::number_integer: appendInt(out_, v.get<int64_t>()); return {};
      case nlohmann::json::value_t::number_unsigned: appendInt(out_, v.get<uint64_t>()); return {};
      case nlohmann::json::value_t::number_float: return appendFloatImpl(out_, v.get<double>());
      case nlohmann::json::value_t::string:
        appendStringImpl(out_, v.get_ref<const std::string&>(), o_.EscapeHTML);
        return {};
      case nlohmann::json::value_t::array: return array(v, depth);
      case nlohmann::json::value_t::object: return object(v, depth);
      case nlohmann::json::value_t::binary: return raw(v);
      case nlohmann::json::value_t::discarded: break;
    }
    return Mask(ErrUnsupportedValue, "json: unsupported value: discarded");
  }

 private:
  void newline(int depth) {
    if (o_.Indent.empty()) return;
    out_.push_back('\n');
    for (int i = 0; i < depth; ++i) out_.append(o_.Indent);
  }

  Error array(const json::Value& v, int depth) {
    if (depth >= MaxDepth) return ErrTooDeep;
    const auto& a = v.get_ref<const json::Value::array_t&>();
    out_.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      TRY(Value(e, depth + 1));
    }
    if (!a.empty()) newline(depth);
    out_.push_back(']');
    return {};
  }

  Error member(const std::string& key, const json::Value& val, int depth, bool first) {
    if (!first) out_.push_back(',');
    newline(depth + 1);
    appendStringImpl(out_, key, o_.EscapeHTML);
    out_.push_back(':');
    if (!o_.Indent.empty()) out_.push_back(' ');
    return Value(val, depth + 1);
  }

  Error object(const json::Value& v, int depth) {
    if (depth >= MaxDepth) return ErrTooDeep;
    const auto& o = v.get_ref<const json::Value::object_t&>();
    out_.push_back('{');
    if (o_.SortKeys && o.size() > 1) {
      std::vector<const json::Value::object_t::value_type*> items;
      items.reserve(o.size());
      for (const auto& kv : o) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* kv : items) {
        TRY(member(kv->first, kv->second, depth, first));
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : o) {
        TRY(member(kv.first, kv.second, depth, first));
        first = false;
      }
    }
    if (!o.empty()) newline(depth);
    out_.push_back('}');
    return {};
  }

  Error raw(const json::Value& v) {
    const auto& bin = v.get_binary();
    if (!bin.has_subtype() || bin.subtype() != kRawSubtype) {
      return Mask(ErrUnsupportedValue, "json: unsupported value: binary");
    }
    std::string_view text(reinterpret_cast<const char*>(bin.data()), bin.size());
    size_t begin = 0, end = 0;
    auto info = scanWhole(text, &begin, &end);
    if (!info) return Wrap(info.error(), "json: invalid raw value");
    text = text.substr(begin, end - begin);
    // Raw bytes go out compacted and escaped like every other string.
    bool needsEscape = text.find("\xE2\x80") != std::string_view::npos ||
                       (o_.EscapeHTML && text.find_first_of("<>&") != std::string_view::npos);
    if (!info->innerSpace && !info->badUTF8 && !needsEscape) {
      out_.append(text);
    } else {
      out_.append(rewrite(text, true, "\\ufffd", false, o_.EscapeHTML));
    }
    return {};
  }

  std::string& out_;
  const EncodeOptions& o_;
};

}  // namespace

// ---- Encoding ----

Error AppendEncoded(std::string& out, const Value& v, const EncodeOptions& opts) {
  size_t mark = out.size();
  Encoder enc(out, opts);
  if (Error err = enc.Value(v, 0)) {
    out.resize(mark);
    return err;
  }
  return {};
}

Result<std::string> Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  TRY(AppendEncoded(out, v, opts));
  return out;
}

void AppendString(std::string& out, std::string_view s, bool escapeHTML) { appendStringImpl(out, s, escapeHTML); }

Error AppendFloat(std::string& out, double f) { return appendFloatImpl(out, f); }

// ---- Decoding ----

Result<Value> Parse(std::string_view text, size_t limit) {
  if (text.size() > limit) {
    return Mask(ErrTooLarge, fmt::format("json: input of {} bytes exceeds the limit of {} bytes", text.size(), limit));
  }
  ScanInfo info = TRY(scanWhole(text));
  std::string fixed;
  if (info.badUTF8 || info.loneSurrogate) {
    fixed = rewrite(text, false, "\xEF\xBF\xBD", true);
    text = fixed;
  }
  try {
    Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return syntaxError("invalid JSON", 0);
    return v;
  } catch (const std::exception& e) {
    return Wrap(New(e.what()), "json: decode");
  }
}

Error Validate(std::string_view text) {
  auto r = scanWhole(text);
  if (!r) return r.error();
  return {};
}

Result<size_t> ScanValue(std::string_view text, size_t pos) {
  Scanner sc(text);
  return sc.Value(skipSpace(text, pos));
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::binary: return "raw value";
    case nlohmann::json::value_t::discarded: break;
  }
  return "discarded";
}

// ---- Raw values ----

Result<RawValue> RawValue::From(std::string_view bytes) {
  size_t begin = 0, end = 0;
  TRY(scanWhole(bytes, &begin, &end));
  return RawValue(std::string(bytes.substr(begin, end - begin)));
}

Result<RawValue> RawValue::Of(const Value& v, const EncodeOptions& opts) {
  return RawValue(TRY(Encode(v, opts)));
}

Result<Value> RawValue::Parse(size_t limit) const {
  if (bytes_.empty()) return Value(nullptr);
  return json::Parse(bytes_, limit);
}

Value Raw(const RawValue& r) {
  if (r.empty()) return Value(nullptr);
  const auto* p = reinterpret_cast<const uint8_t*>(r.bytes().data());
  return Value::binary(std::vector<uint8_t>(p, p + r.bytes().size()), kRawSubtype);
}

namespace {
Error wantContainer(std::string_view text, size_t pos, std::string_view want) {
  auto info = std::make_shared<FieldErrorInfo>();
  info->Want = want;
  info->Got = typeOfText(text, pos);
  std::string msg = fmt::format("json: wrong type: want {}, got {}", info->Want, info->Got);
  return WithDetail(std::move(info), std::move(msg), ErrWrongType);
}
}  // namespace

Result<std::vector<RawMember>> SplitObject(std::string_view text, size_t maxMembers) {
  size_t pos = 0;
  TRY(scanWhole(text, &pos));
  if (text[pos] != '{') return wantContainer(text, pos, "object");
  std::vector<RawMember> members;
  pos = skipSpace(text, pos + 1);
  while (text[pos] != '}') {
    if (members.size() >= maxMembers) return Wrapf(ErrTooManyMembers, "json: an object of more than {}", maxMembers);
    size_t keyEnd = TRY(ScanValue(text, pos));
    std::string key = unquote(text.substr(pos, keyEnd - pos));
    pos = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past ':'
    size_t valEnd = TRY(ScanValue(text, pos));
    members.push_back({std::move(key), TRY(RawValue::From(text.substr(pos, valEnd - pos)))});
    pos = skipSpace(text, valEnd);
    if (text[pos] == ',') pos = skipSpace(text, pos + 1);
  }
  return members;
}

Result<std::vector<RawValue>> SplitArray(std::string_view text) {
  size_t pos = 0;
  TRY(scanWhole(text, &pos));
  if (text[pos] != '[') return wantContainer(text, pos, "array");
  std::vector<RawValue> items;
  pos = skipSpace(text, pos + 1);
  while (text[pos] != ']') {
    size_t end = TRY(ScanValue(text, pos));
    items.push_back(TRY(RawValue::From(text.substr(pos, end - pos))));
    pos = skipSpace(text, end);
    if (text[pos] == ',') pos = skipSpace(text, pos + 1);
  }
  return items;
}

// A key read again replaces what it read before, so the last member that
// matches (exactly or ignoring case) is the one that counts.
const RawValue* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Key == key || EqualFoldASCII(it->Key, key)) return &it->Value;
  }
  return nullptr;
}

// ---- Members and typed decoding ----

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const Value::object_t&>();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key || EqualFoldASCII(it->first, key)) return &it->second;
  }
  return nullptr;
}

namespace detail {

namespace {

std::string fieldMessage(const FieldErrorInfo& info) {
  std::string where = info.Field.empty() ? "" : " for field " + Quote(info.Field);
  if (info.Want.empty()) return fmt::format("json: wrong type{}: {}", where, info.Got);
  return fmt::format("json: wrong type{}: want {}, got {}", where, info.Want, info.Got);
}

Error wrongTypeError(FieldErrorInfo info) {
  std::string msg = fieldMessage(info);
  return WithDetail(std::make_shared<FieldErrorInfo>(std::move(info)), std::move(msg), ErrWrongType);
}

// Rebuilds a wrong-type or missing-field error with a longer path.
Error prefixPath(Error err, std::string_view front) {
  const auto* info = dynamic_cast<const FieldErrorInfo*>(err.detail());
  if (!info) return err;
  FieldErrorInfo next = *info;
  if (next.Field.empty()) {
    next.Field = front;
  } else if (next.Field[0] == '[') {
    next.Field = std::string(front) + next.Field;
  } else {
    next.Field = fmt::format("{}.{}", front, next.Field);
  }
  if (SameIdentity(err.cause(), ErrWrongType)) return wrongTypeError(std::move(next));
  if (SameIdentity(err.cause(), ErrMissingField)) {
    std::string msg = "json: missing field " + Quote(next.Field);
    return WithDetail(std::make_shared<FieldErrorInfo>(std::move(next)), std::move(msg), ErrMissingField);
  }
  return err;
}

}  // namespace

Error wrongType(std::string_view want, const Value& got) {
  FieldErrorInfo info;
  info.Want = want;
  info.Got = TypeName(got);
  return wrongTypeError(std::move(info));
}

Error prefixField(Error err, std::string_view name) { return prefixPath(std::move(err), name); }

Error prefixIndex(Error err, size_t index) { return prefixPath(std::move(err), fmt::format("[{}]", index)); }

Error fromJsonFailed(std::string_view what) {
  FieldErrorInfo info;
  info.Got = what;
  return wrongTypeError(std::move(info));
}

}  // namespace detail

Fields::Fields(const Value& obj) : obj_(&obj) {
  if (!obj.is_object() && !obj.is_null()) err_ = detail::wrongType("object", obj);
}

Error Fields::missing(std::string_view key) {
  auto info = std::make_shared<FieldErrorInfo>();
  info->Field = key;
  std::string msg = "json: missing field " + Quote(key);
  return WithDetail(std::move(info), std::move(msg), ErrMissingField);
}

Error Fields::Strict() const {
  if (err_ || !obj_->is_object()) return err_;
  for (const auto& kv : obj_->get_ref<const Value::object_t&>()) {
    bool known = std::any_of(names_.begin(), names_.end(),
                             [&](const std::string& n) { return n == kv.first || EqualFoldASCII(n, kv.first); });
    if (known) continue;
    auto info = std::make_shared<FieldErrorInfo>();
    info->Field = kv.first;
    std::string msg = "json: unknown field " + Quote(kv.first);
    return WithDetail(std::move(info), std::move(msg), ErrUnknownField);
  }
  return {};
}

}  // namespace base::json
