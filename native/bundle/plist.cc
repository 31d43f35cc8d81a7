#include "native/bundle/plist.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"

namespace bundle {

const PlistValue* PlistValue::Find(std::string_view key) const {
  if (Type != Kind::Dict) return nullptr;
  for (auto it = Members.rbegin(); it != Members.rend(); ++it) {
    if (it->Key == key) return &it->Value;
  }
  return nullptr;
}

std::optional<std::string> PlistValue::StringAt(std::string_view key) const {
  const PlistValue* v = Find(key);
  if (v == nullptr || v->Type != Kind::String) return std::nullopt;
  return v->Text;
}

namespace {

base::Error malformed(std::string_view why) { return base::Wrap(ErrPlistMalformed, why); }

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr int64_t PlistEpoch = 978307200;

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// ---- XML form ----

// TRY for calls that return a bare base::Error.
#define TRY_ERR(expr)                                        \
  do {                                                       \
    if (base::Error e_ = (expr)) return std::unexpected(e_); \
  } while (0)

class XmlReader {
 public:
  explicit XmlReader(std::string_view in) : in_(in) {}

  base::Result<PlistValue> Document() {
    skipMisc();
    auto tag = TRY(openTag());
    if (tag.Name != "plist" || tag.Empty) return std::unexpected(malformed("no <plist> element"));
    skipMisc();
    auto value = TRY(Value(0));
    skipMisc();
    TRY_ERR(closeTag("plist"));
    skipMisc();
    if (pos_ != in_.size()) return std::unexpected(malformed("text after </plist>"));
    return value;
  }

 private:
  struct Tag {
    std::string Name;
    bool Empty = false;  // <name/>
  };


  bool startsWith(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // White space, comments, the XML declaration and the document type.
  void skipMisc() {
    for (;;) {
      skipSpace();
      size_t end = std::string_view::npos;
      if (startsWith("<!--")) {
        end = in_.find("-->", pos_ + 4);
        if (end != std::string_view::npos) end += 3;
      } else if (startsWith("<?")) {
        end = in_.find("?>", pos_ + 2);
        if (end != std::string_view::npos) end += 2;
      } else if (startsWith("<!DOCTYPE")) {
        end = in_.find('>', pos_);
        if (end != std::string_view::npos) end += 1;
      } else {
        return;
      }
      if (end == std::string_view::npos) {
        pos_ = in_.size();
        return;
      }
      pos_ = end;
    }
  }

  base::Result<Tag> openTag() {
    if (!startsWith("<") || startsWith("</")) return std::unexpected(malformed("expected an element"));
    size_t end = in_.find('>', pos_);
    if (end == std::string_view::npos) return std::unexpected(malformed("unterminated element"));
    std::string_view body = in_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (body.ends_with("/")) {
      tag.Empty = true;
      body.remove_suffix(1);
    }
    size_t nameEnd = body.find_first_of(" \t\r\n");
    tag.Name = std::string(body.substr(0, nameEnd));  // attributes (plist version) are not needed
    if (tag.Name.empty()) return std::unexpected(malformed("element without a name"));
    return tag;
  }

  base::Error closeTag(std::string_view name) {
    std::string want = "</" + std::string(name);
    if (!startsWith(want)) return malformed("expected </" + std::string(name) + ">");
    pos_ += want.size();
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '>') return malformed("expected </" + std::string(name) + ">");
    ++pos_;
    return {};
  }

  // Character data up to the next "<", with entities and CDATA sections read.
  base::Result<std::string> text() {
    std::string out;
    while (pos_ < in_.size()) {
      if (startsWith("<![CDATA[")) {
        size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return std::unexpected(malformed("unterminated CDATA"));
        out.append(in_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        continue;
      }
      if (startsWith("<!--")) {
        size_t end = in_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return std::unexpected(malformed("unterminated comment"));
        pos_ = end + 3;
        continue;
      }
      char c = in_[pos_];
      if (c == '<') break;
      if (c != '&') {
        out += c;
        ++pos_;
        continue;
      }
      size_t semi = in_.find(';', pos_);
      if (semi == std::string_view::npos || semi - pos_ > 12) return std::unexpected(malformed("bad entity"));
      std::string_view ent = in_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.starts_with("#")) {
        bool hex = ent.starts_with("#x") || ent.starts_with("#X");
        std::string_view digits = ent.substr(hex ? 2 : 1);
        if (digits.empty()) return std::unexpected(malformed("bad character reference"));
        uint32_t cp = 0;
        for (char d : digits) {
          int v = (d >= '0' && d <= '9') ? d - '0'
                  : hex && (d >= 'a' && d <= 'f') ? d - 'a' + 10
                  : hex && (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                  : -1;
          if (v < 0) return std::unexpected(malformed("bad character reference"));
          cp = cp * (hex ? 16 : 10) + uint32_t(v);
          if (cp > 0x10FFFF) return std::unexpected(malformed("bad character reference"));
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::unexpected(malformed("bad character reference"));
        appendUTF8(out, cp);
      } else {
        return std::unexpected(malformed("unknown entity"));
      }
    }
    return out;
  }

  base::Result<std::string> textElement(const Tag& tag) {
    if (tag.Empty) return std::string();
    auto t = TRY(text());
    TRY_ERR(closeTag(tag.Name));
    return t;
  }

  // The members of a <dict>, each a <key> and a value.
  base::Result<PlistValue> dictValue(const Tag& tag, int depth) {
    PlistValue v;
    v.Type = PlistValue::Kind::Dict;
    if (tag.Empty) return v;
    for (;;) {
      skipMisc();
      if (startsWith("</")) break;
      auto keyTag = TRY(openTag());
      if (keyTag.Name != "key") return std::unexpected(malformed("expected <key> in <dict>"));
      auto key = TRY(textElement(keyTag));
      if (!base::ValidUTF8(key)) return std::unexpected(malformed("key is not UTF-8"));
      skipMisc();
      auto member = TRY(Value(depth + 1));
      v.Members.push_back({std::move(key), std::move(member)});
    }
    TRY_ERR(closeTag("dict"));
    return v;
  }

  // The items of an <array>.
  base::Result<PlistValue> arrayValue(const Tag& tag, int depth) {
    PlistValue v;
    v.Type = PlistValue::Kind::Array;
    if (tag.Empty) return v;
    for (;;) {
      skipMisc();
      if (startsWith("</")) break;
      v.Items.push_back(TRY(Value(depth + 1)));
    }
    TRY_ERR(closeTag("array"));
    return v;
  }

 public:
  base::Result<PlistValue> Value(int depth) {
    if (depth > MaxDepth) return std::unexpected(malformed("nested too deeply"));
    if (++nodes_ > MaxNodes) return std::unexpected(malformed("too many values"));
    auto tag = TRY(openTag());
    PlistValue v;
    if (tag.Name == "dict") {
      v = TRY(dictValue(tag, depth));
    } else if (tag.Name == "array") {
      v = TRY(arrayValue(tag, depth));
    } else if (tag.Name == "string") {
      v.Text = TRY(textElement(tag));
      if (!base::ValidUTF8(v.Text)) return std::unexpected(malformed("string is not UTF-8"));
    } else if (tag.Name == "true" || tag.Name == "false") {
      v.Type = PlistValue::Kind::Bool;
      v.Bool = tag.Name == "true";
      if (!tag.Empty) TRY_ERR(closeTag(tag.Name));
    } else if (tag.Name == "integer") {
      v.Type = PlistValue::Kind::Integer;
      std::string t = trimmed(TRY(textElement(tag)));
      errno = 0;
      char* end = nullptr;
      bool neg = t.starts_with("-");
      if (t.empty()) return std::unexpected(malformed("empty integer"));
      if (neg) {
        v.Int = std::strtoll(t.c_str(), &end, 0);
      } else {
        uint64_t u = std::strtoull(t.c_str(), &end, 0);  // unsigned 64-bit values wrap as the platform stores them
        v.Int = int64_t(u);
      }
      if (errno != 0 || end != t.c_str() + t.size()) return std::unexpected(malformed("bad integer"));
    } else if (tag.Name == "real") {
      v.Type = PlistValue::Kind::Real;
      std::string t = trimmed(TRY(textElement(tag)));
      char* end = nullptr;
      v.Real = std::strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size()) return std::unexpected(malformed("bad real"));
    } else if (tag.Name == "date") {
      v.Type = PlistValue::Kind::Date;
      std::string t = trimmed(TRY(textElement(tag)));
      struct tm tm {};
      const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
      if (end == nullptr || *end != '\0') return std::unexpected(malformed("bad date"));
      v.Real = double(int64_t(timegm(&tm)) - PlistEpoch);
    } else if (tag.Name == "data") {
      v.Type = PlistValue::Kind::Data;
      std::string t = TRY(textElement(tag));
      std::string packed;
      for (char c : t) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed += c;
      }
      auto bytes = base::Base64Decode(packed);
      if (!bytes) return std::unexpected(malformed("bad data"));
      v.Text = std::move(*bytes);
    } else {
      return std::unexpected(malformed("unknown element <" + tag.Name + ">"));
    }
    return v;
  }

 private:
#undef TRY_ERR
  std::string_view in_;
  size_t pos_ = 0;
  size_t nodes_ = 0;
};

// ---- binary form ----

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view in) : in_(in) {}

  base::Result<PlistValue> Document() {
    if (in_.size() < 8 + 32) return std::unexpected(malformed("binary plist too short"));
    std::string_view trailer = in_.substr(in_.size() - 32);
    offsetSize_ = uint8_t(trailer[6]);
    refSize_ = uint8_t(trailer[7]);
    numObjects_ = be(trailer.substr(8, 8));
    uint64_t top = be(trailer.substr(16, 8));
    tableOffset_ = be(trailer.substr(24, 8));
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return std::unexpected(malformed("bad binary plist trailer"));
    }
    uint64_t body = in_.size() - 32;
    if (tableOffset_ < 8 || tableOffset_ > body || numObjects_ > (body - tableOffset_) / offsetSize_ ||
        top >= numObjects_) {
      return std::unexpected(malformed("bad binary plist trailer"));
    }
    return object(top, 0);
  }

 private:
  static uint64_t be(std::string_view b) {
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | uint8_t(c);
    return v;
  }

  // The bytes [at, at+n) of the object area, or nullopt when out of range.
  std::optional<std::string_view> bytes(uint64_t at, uint64_t n) const {
    if (at > tableOffset_ || n > tableOffset_ - at) return std::nullopt;
    return in_.substr(at, n);
  }

  base::Result<uint64_t> count(uint8_t low, uint64_t& at) const {
    if (low != 0x0F) return uint64_t(low);
    auto m = bytes(at, 1);
    if (!m || (uint8_t((*m)[0]) & 0xF0) != 0x10) return std::unexpected(malformed("bad length"));
    uint64_t n = uint64_t(1) << (uint8_t((*m)[0]) & 0x0F);
    if (n > 8) return std::unexpected(malformed("bad length"));
    auto b = bytes(at + 1, n);
    if (!b) return std::unexpected(malformed("truncated length"));
    at += 1 + n;
    return be(*b);
  }

  // Data (0x4), an ASCII string (0x5) or a UTF-16 string (0x6).
  base::Result<PlistValue> stringObject(uint8_t high, uint8_t low, uint64_t at) const {
    PlistValue v;
    uint64_t n = TRY(count(low, at));
    uint64_t size = high == 0x6 ? n * 2 : n;
    if (high == 0x6 && n > (uint64_t(1) << 40)) return std::unexpected(malformed("bad string"));
    auto b = bytes(at, size);
    if (!b) return std::unexpected(malformed("truncated string or data"));
    if (high == 0x4) {
      v.Type = PlistValue::Kind::Data;
      v.Text = std::string(*b);
    } else if (high == 0x5) {
      for (char c : *b) {
        if (uint8_t(c) >= 0x80) return std::unexpected(malformed("bad ASCII string"));
      }
      v.Text = std::string(*b);
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t u = uint32_t(be(b->substr(i * 2, 2)));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
          uint32_t lo = uint32_t(be(b->substr((i + 1) * 2, 2)));
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            appendUTF8(v.Text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF) return std::unexpected(malformed("bad UTF-16 string"));
        appendUTF8(v.Text, u);
      }
    }
    return v;
  }

  // An array (0xA) or a dictionary (0xD) of object references.
  base::Result<PlistValue> containerObject(uint8_t high, uint8_t low, uint64_t at, int depth) {
    PlistValue v;
    uint64_t n = TRY(count(low, at));
    uint64_t refs = high == 0xD ? n * 2 : n;
    if (n > MaxNodes) return std::unexpected(malformed("too many values"));
    auto b = bytes(at, refs * refSize_);
    if (!b) return std::unexpected(malformed("truncated container"));
    auto refAt = [&](uint64_t i) { return be(b->substr(i * refSize_, refSize_)); };
    if (high == 0xA) {
      v.Type = PlistValue::Kind::Array;
      for (uint64_t i = 0; i < n; ++i) v.Items.push_back(TRY(object(refAt(i), depth + 1)));
    } else {
      v.Type = PlistValue::Kind::Dict;
      for (uint64_t i = 0; i < n; ++i) {
        auto key = TRY(object(refAt(i), depth + 1));
        if (key.Type != PlistValue::Kind::String) return std::unexpected(malformed("dictionary key is not a string"));
        auto member = TRY(object(refAt(n + i), depth + 1));
        v.Members.push_back({std::move(key.Text), std::move(member)});
      }
    }
    return v;
  }

  base::Result<PlistValue> object(uint64_t ref, int depth) {
    if (depth > MaxDepth) return std::unexpected(malformed("nested too deeply"));
    if (++nodes_ > MaxNodes) return std::unexpected(malformed("too many values"));
    if (ref >= numObjects_) return std::unexpected(malformed("bad object reference"));
    uint64_t at = be(in_.substr(tableOffset_ + ref * offsetSize_, offsetSize_));
    auto marker = bytes(at, 1);
    if (!marker || at < 8) return std::unexpected(malformed("bad object offset"));
    uint8_t m = uint8_t((*marker)[0]);
    uint8_t high = m >> 4, low = m & 0x0F;
    ++at;
    PlistValue v;
    switch (high) {
      case 0x0:
        if (m == 0x08 || m == 0x09) {
          v.Type = PlistValue::Kind::Bool;
          v.Bool = m == 0x09;
          return v;
        }
        return std::unexpected(malformed("unsupported object"));
      case 0x1: {
        uint64_t n = uint64_t(1) << low;
        if (n > 16) return std::unexpected(malformed("bad integer"));
        auto b = bytes(at, n);
        if (!b) return std::unexpected(malformed("truncated integer"));
        v.Type = PlistValue::Kind::Integer;
        v.Int = int64_t(be(n == 16 ? b->substr(8) : *b));  // 16-byte integers keep their low 64 bits
        return v;
      }
      case 0x2:
      case 0x3: {
        if ((high == 0x2 && low != 2 && low != 3) || (high == 0x3 && m != 0x33)) {
          return std::unexpected(malformed("bad real"));
        }
        uint64_t n = uint64_t(1) << low;
        auto b = bytes(at, n);
        if (!b) return std::unexpected(malformed("truncated real"));
        if (n == 4) {
          uint32_t u = uint32_t(be(*b));
          float f;
          std::memcpy(&f, &u, 4);
          v.Real = f;
        } else {
          uint64_t u = be(*b);
          std::memcpy(&v.Real, &u, 8);
        }
        v.Type = high == 0x2 ? PlistValue::Kind::Real : PlistValue::Kind::Date;
        return v;
      }
      case 0x4:
      case 0x5:
      case 0x6:
        return stringObject(high, low, at);
      case 0xA:
      case 0xD:
        return containerObject(high, low, at, depth);
      default:
        return std::unexpected(malformed("unsupported object"));
    }
  }

  std::string_view in_;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  uint64_t numObjects_ = 0, tableOffset_ = 0;
  size_t nodes_ = 0;
};

// ---- the lenient XML form: top-level strings only ----
// A token reader of just enough XML for property lists, kept apart from the
// strict reader above: bundles' Info.plist files are read for their
// top-level strings only, and a member of a kind the strict reader refuses
// must not hide the others.

struct XMLToken {
  enum class Kind { Start, End, Text } Type = Kind::Text;
  std::string Name;  // Start and End
  std::string Text;  // Text, entities decoded
};

class XMLReader {
 public:
  explicit XMLReader(std::string_view in) : in_(in) {}

  // The next token; nullopt at the end of the input.
  base::Result<std::optional<XMLToken>> Next() {
    if (pendingEnd_) {
      XMLToken t{.Type = XMLToken::Kind::End, .Name = std::move(*pendingEnd_)};
      pendingEnd_.reset();
      return std::optional<XMLToken>(std::move(t));
    }
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') return text();
      if (in_.substr(pos_).starts_with("<?")) {
        TRY(skipPast("?>"));
      } else if (in_.substr(pos_).starts_with("<!--")) {
        TRY(skipPast("-->"));
      } else if (in_.substr(pos_).starts_with("<![CDATA[")) {
        size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return syntax("unclosed CDATA");
        XMLToken t{.Text = std::string(in_.substr(pos_ + 9, end - pos_ - 9))};
        pos_ = end + 3;
        return std::optional<XMLToken>(std::move(t));
      } else if (in_.substr(pos_).starts_with("<!")) {
        TRY(skipDeclaration());
      } else if (in_.substr(pos_).starts_with("</")) {
        return endTag();
      } else {
        return startTag();
      }
    }
    if (!stack_.empty()) return syntax("unexpected end of input");
    return std::optional<XMLToken>();
  }

 private:
  base::Result<std::optional<XMLToken>> syntax(std::string_view what) {
    return std::unexpected(base::Wrap(ErrXMLSyntax, what));
  }

  base::Error skipPast(std::string_view end) {
    size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return base::Wrap(ErrXMLSyntax, "unclosed markup");
    pos_ = at + end.size();
    return {};
  }

  // <!DOCTYPE ...> with an optional [ ... ] subset.
  base::Error skipDeclaration() {
    int brackets = 0;
    for (size_t i = pos_ + 2; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return {};
      }
    }
    return base::Wrap(ErrXMLSyntax, "unclosed declaration");
  }

  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }

  base::Result<std::string> name(size_t& i) {
    size_t start = i;
    while (i < in_.size() && nameChar(in_[i])) ++i;
    if (i == start) return std::unexpected(base::Wrap(ErrXMLSyntax, "expected a name"));
    return std::string(in_.substr(start, i - start));
  }

  base::Result<std::optional<XMLToken>> startTag() {
    size_t i = pos_ + 1;
    std::string n = TRY(name(i));
    // Attributes are read past, quotes respected.
    char quote = 0;
    for (; i < in_.size(); ++i) {
      char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return syntax("unexpected < in a tag");
      } else if (c == '>') {
        break;
      }
    }
    if (i >= in_.size()) return syntax("unclosed tag");
    bool selfClosing = in_[i - 1] == '/';
    pos_ = i + 1;
    if (selfClosing) {
      pendingEnd_ = n;
    } else {
      stack_.push_back(n);
    }
    return std::optional<XMLToken>(XMLToken{.Type = XMLToken::Kind::Start, .Name = std::move(n)});
  }

  base::Result<std::optional<XMLToken>> endTag() {
    size_t i = pos_ + 2;
    std::string n = TRY(name(i));
    while (i < in_.size() && (in_[i] == ' ' || in_[i] == '\t' || in_[i] == '\r' || in_[i] == '\n')) ++i;
    if (i >= in_.size() || in_[i] != '>') return syntax("unclosed end tag");
    if (stack_.empty() || stack_.back() != n) return syntax("element <" + n + "> closed without opening");
    stack_.pop_back();
    pos_ = i + 1;
    return std::optional<XMLToken>(XMLToken{.Type = XMLToken::Kind::End, .Name = std::move(n)});
  }

  base::Result<std::optional<XMLToken>> text() {
    XMLToken t;
    while (pos_ < in_.size() && in_[pos_] != '<') {
      char c = in_[pos_];
      if (c != '&') {
        t.Text += c;
        ++pos_;
        continue;
      }
      size_t semi = in_.find(';', pos_);
      if (semi == std::string_view::npos || semi - pos_ > 12) return syntax("unterminated entity");
      std::string_view ent = in_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ent == "lt") t.Text += '<';
      else if (ent == "gt") t.Text += '>';
      else if (ent == "amp") t.Text += '&';
      else if (ent == "apos") t.Text += '\'';
      else if (ent == "quot") t.Text += '"';
      else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x';
        std::string digits(ent.substr(hex ? 2 : 1));
        char* end = nullptr;
        errno = 0;
        unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        if (digits.empty() || *end != '\0' || errno != 0 || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
          return syntax("invalid character reference");
        appendUTF8(t.Text, static_cast<uint32_t>(cp));
      } else {
        return syntax("unknown entity");
      }
    }
    return std::optional<XMLToken>(std::move(t));
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string> stack_;
  std::optional<std::string> pendingEnd_;
};

// The text inside the element just opened, up to its end; nested elements
// are read through.
base::Result<std::string> elementText(XMLReader& r) {
  std::string out;
  int depth = 1;
  while (depth > 0) {
    auto t = TRY(r.Next());
    if (!t) return std::unexpected(base::Wrap(ErrXMLSyntax, "unexpected end of input"));
    if (t->Type == XMLToken::Kind::Start) ++depth;
    else if (t->Type == XMLToken::Kind::End) --depth;
    else if (depth == 1) out += t->Text;
  }
  return out;
}

base::Error skipElement(XMLReader& r) {
  int depth = 1;
  while (depth > 0) {
    auto t = TRY(r.Next());
    if (!t) return base::Wrap(ErrXMLSyntax, "unexpected end of input");
    if (t->Type == XMLToken::Kind::Start) ++depth;
    else if (t->Type == XMLToken::Kind::End) --depth;
  }
  return {};
}

}  // namespace

base::Result<std::map<std::string, std::string>> PlistStrings(std::string_view xml) {
  std::map<std::string, std::string> out;
  XMLReader r(xml);
  int depth = 0;
  std::string key;
  for (;;) {
    auto t = TRY(r.Next());
    if (!t) return out;
    if (t->Type == XMLToken::Kind::End) {
      --depth;
      continue;
    }
    if (t->Type == XMLToken::Kind::Text) continue;
    if (depth == 0) {
      depth = 1;
    } else if (depth == 1) {
      if (t->Name != "dict") return std::unexpected(ErrPlistNotDict);
      depth = 2;
    } else if (t->Name == "key") {
      key = TRY(elementText(r));
    } else if (t->Name == "string") {
      std::string value = TRY(elementText(r));
      if (!key.empty()) out[key] = std::move(value);
      key.clear();
    } else {
      if (auto err = skipElement(r)) return std::unexpected(err);
      key.clear();
    }
  }
}

std::map<std::string, std::string> TopLevelStrings(const PlistValue& dict) {
  std::map<std::string, std::string> out;
  for (const auto& m : dict.Members) {
    if (m.Value.Type == PlistValue::Kind::String && !m.Key.empty()) out[m.Key] = m.Value.Text;
  }
  return out;
}

base::Result<PlistValue> ParsePlist(std::string_view bytes) {
  if (bytes.starts_with("bplist00")) return BinaryReader(bytes).Document();
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return XmlReader(bytes).Document();
}

base::Result<PlistValue> ReadPlistFile(const std::string& path) {
  auto data = base::fs::ReadFile(path, MaxPlistSize);
  if (!data) return std::unexpected(data.error());
  return ParsePlist(*data);
}

}  // namespace bundle
