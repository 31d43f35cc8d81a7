#include "native/computeruse/ComputerUseCore/input.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace cucore {

namespace {

// An integral number within [lo, hi]; a fraction, another type or a value
// out of range does not fit.
template <class T>
std::optional<T> integral(const base::json::Value& v, bool& bad) {
  constexpr auto hi = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= uint64_t(hi)) return T(n);
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && uint64_t(n) <= uint64_t(hi)) return T(n);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= double(hi)) return T(d);
  }
  bad = true;
  return std::nullopt;
}

std::optional<double> number(const base::json::Value& v, bool& bad) {
  if (v.is_number()) return v.get<double>();
  bad = true;
  return std::nullopt;
}

}  // namespace

std::optional<InputEvent> InputEventFrom(const base::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  InputEvent e;
  bool bad = false, typed = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& key = it.key();
    const auto& m = it.value();
    if (m.is_null()) continue;
    if (key == "type") {
      if (!m.is_string()) return std::nullopt;
      e.Type = m.get<std::string>();
      typed = true;
    } else if (key == "x") {
      e.X = number(m, bad);
    } else if (key == "y") {
      e.Y = number(m, bad);
    } else if (key == "w") {
      e.W = number(m, bad);
    } else if (key == "h") {
      e.H = number(m, bad);
    } else if (key == "dy") {
      e.Dy = number(m, bad);
    } else if (key == "buttons") {
      e.Buttons = integral<uint8_t>(m, bad);
    } else if (key == "keysym") {
      e.Keysym = integral<uint32_t>(m, bad);
    } else if (key == "down") {
      if (!m.is_boolean()) return std::nullopt;
      e.Down = m.get<bool>();
    } else if (key == "text") {
      if (!m.is_string()) return std::nullopt;
      e.Text = m.get<std::string>();
    }
    if (bad) return std::nullopt;
  }
  if (!typed) return std::nullopt;
  return e;
}

std::optional<InputEvent> ParseInputEvent(std::string_view line) {
  auto v = base::ValidUTF8(line) ? base::json::Parse(line, line.size() + 1)
                                 : base::json::Parse(base::RepairUTF8(line), 4 * line.size() + 1);
  if (!v) return std::nullopt;
  return InputEventFrom(*v);
}

base::json::Value ToJSON(const InputReply& r) {
  base::json::Value v = base::json::Value::object();
  v["ok"] = r.Ok;
  return v;
}

base::json::Value ToJSON(const Post& p) {
  base::json::Value v = base::json::Value::object();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        base::json::Value b = base::json::Value::object();
        if constexpr (std::is_same_v<T, post::Key>) {
          b["code"] = x.Code;
          b["down"] = x.Down;
          b["flags"] = x.Flags;
          v["key"] = b;
        } else if constexpr (std::is_same_v<T, post::Mouse>) {
          b["type"] = x.Type;
          b["button"] = x.Button;
          b["x"] = x.X;
          b["y"] = x.Y;
          b["flags"] = x.Flags;
          v["mouse"] = b;
        } else if constexpr (std::is_same_v<T, post::Wheel>) {
          b["lines"] = x.Lines;
          b["flags"] = x.Flags;
          v["wheel"] = b;
        } else {
          b["units"] = base::json::Value::array();
          for (char16_t u : x.Units) b["units"].push_back(uint32_t(u));
          v["text"] = b;
        }
      },
      p);
  return v;
}

namespace {

// Scalars of UTF-8 text, invalid bytes read as U+FFFD.
template <class F>
void eachRune(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    f(r.Rune);
    i += r.Size == 0 ? 1 : r.Size;
  }
}

bool typable(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r >= 0xA0;
}

bool validPosition(const InputEvent& e) {
  double x = e.X.value_or(0), y = e.Y.value_or(0), w = e.W.value_or(0), h = e.H.value_or(0);
  if (std::isnan(x) || std::isnan(y) || std::isnan(w) || std::isnan(h)) return false;
  if (!(w >= 1 && w <= 16384 && h >= 1 && h <= 16384)) return false;
  if (!(x >= 0 && x < w && y >= 0 && y < h)) return false;
  if (e.Dy && !(std::isfinite(*e.Dy) && std::fabs(*e.Dy) <= 8)) return false;
  if (e.Buttons && *e.Buttons > 7) return false;
  return true;
}

}  // namespace

bool ValidInput(const InputEvent& e) {
  const auto& t = e.Type;
  if (t == "heartbeat" || t == "release_all") return true;
  if (t == "key") return e.Keysym && *e.Keysym >= 1 && *e.Keysym <= 0x110FFFF;
  if (t == "text") {
    if (!e.Text || e.Text->empty() || e.Text->size() > MaxTextBytes) return false;
    bool ok = true;
    eachRune(*e.Text, [&](char32_t r) { ok = ok && typable(r); });
    return ok;
  }
  if (t == "pointer" || t == "wheel") return validPosition(e);
  return false;
}

namespace {

struct KeysymCode {
  uint32_t Keysym;
  uint16_t Code;
};
constexpr KeysymCode KeysymTable[] = {
    {0xFF08, 51},  {0xFF09, 48},  {0xFF0D, 36},  {0xFF1B, 53},  {0xFFFF, 117}, {0xFF50, 115},
    {0xFF57, 119}, {0xFF55, 116}, {0xFF56, 121}, {0xFF51, 123}, {0xFF52, 126}, {0xFF53, 124},
    {0xFF54, 125}, {0xFFE1, 56},  {0xFFE2, 60},  {0xFFE3, 59},  {0xFFE4, 62},  {0xFFE9, 58},
    {0xFFEA, 61},  {0xFFEB, 55},  {0xFFEC, 54},  {0x20, 49},
};
// Letters and the characters of the digit and punctuation keys.
constexpr KeysymCode CharTable[] = {
    {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},  {'c', 8},
    {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'o', 31},
    {'u', 32}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'k', 40}, {'n', 45}, {'m', 46}, {'1', 18},
    {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27},
    {'8', 28}, {'0', 29}, {']', 30}, {'[', 33}, {'\'', 39}, {';', 41}, {'\\', 42}, {',', 43}, {'/', 44},
    {'.', 47}, {'`', 50},
};
// Shifted characters and the character of their key.
constexpr char Shifted[][2] = {
    {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'},  {'&', '7'},
    {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['},  {'}', ']'},
    {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'},
};

}  // namespace

std::optional<uint16_t> KeyCode(uint32_t keysym) {
  for (const auto& k : KeysymTable) {
    if (k.Keysym == keysym) return k.Code;
  }
  if (keysym >= 0x41 && keysym <= 0x5A) keysym += 0x20;  // capitals come from a held Shift
  if (keysym > 0x7F) return std::nullopt;
  for (const auto& s : Shifted) {
    if (uint32_t(uint8_t(s[0])) == keysym) keysym = uint8_t(s[1]);
  }
  for (const auto& k : CharTable) {
    if (k.Keysym == keysym) return k.Code;
  }
  return std::nullopt;
}

std::optional<uint32_t> BaseKeysym(uint16_t code) {
  for (const auto& k : KeysymTable) {
    if (k.Code == code) return k.Keysym;
  }
  for (const auto& k : CharTable) {
    if (k.Code == code) return k.Keysym;
  }
  return std::nullopt;
}

std::vector<std::u16string> TextRuns(std::string_view text) {
  std::vector<std::u16string> runs;
  runs.reserve(text.size() / TextUnitsPerEvent + 1);
  std::u16string cur;
  cur.reserve(TextUnitsPerEvent);
  eachRune(text, [&](char32_t r) {
    char16_t units[2];
    size_t n = 1;
    if (r > 0xFFFF) {
      units[0] = char16_t(0xD800 + ((r - 0x10000) >> 10));
      units[1] = char16_t(0xDC00 + ((r - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = char16_t(r);
    }
    if (cur.size() + n > TextUnitsPerEvent) {
      runs.push_back(std::move(cur));
      cur.clear();
      cur.reserve(TextUnitsPerEvent);
    }
    cur.append(units, n);
  });
  if (!cur.empty()) runs.push_back(std::move(cur));
  return runs;
}

namespace {

uint64_t flagOf(uint32_t keysym) {
  switch (keysym) {
    case 0xFFE1:
    case 0xFFE2:
      return modflag::Shift;
    case 0xFFE3:
    case 0xFFE4:
      return modflag::Control;
    case 0xFFE9:
    case 0xFFEA:
      return modflag::Option;
    case 0xFFEB:
    case 0xFFEC:
      return modflag::Command;
    default:
      return 0;
  }
}

struct ButtonRow {
  uint8_t Bit;
  uint32_t Number, Press, Release;
};
constexpr ButtonRow ButtonTable[] = {
    {1, 0, mouse::LeftDown, mouse::LeftUp},
    {2, 2, mouse::OtherDown, mouse::OtherUp},
    {4, 1, mouse::RightDown, mouse::RightUp},
};

}  // namespace

uint64_t InputState::Flags() const {
  uint64_t f = 0;
  for (const auto& [keysym, code] : Keys) f |= flagOf(keysym);
  return f;
}

std::expected<std::vector<Post>, InputError> InputState::Apply(const InputEvent& e, const Rect& display) {
  if (!ValidInput(e)) return std::unexpected(InputError::Invalid);
  std::vector<Post> out;
  if (e.Type == "key") {
    auto code = KeyCode(*e.Keysym);
    if (!code) return std::unexpected(InputError::UnsupportedKey);
    bool down = e.Down.value_or(false);
    if (down) {
      Keys[*e.Keysym] = *code;
    } else {
      Keys.erase(*e.Keysym);
    }
    out.push_back(post::Key{*code, down, Flags()});
    return out;
  }
  if (e.Type == "text") {
    for (auto& run : TextRuns(*e.Text)) out.push_back(post::Text{std::move(run)});
    return out;
  }
  if (e.Type == "pointer" || e.Type == "wheel") {
    X = e.X.value_or(0) / *e.W * display.Width + display.X;
    Y = e.Y.value_or(0) / *e.H * display.Height + display.Y;
  }
  if (e.Type == "wheel") {
    out.push_back(post::Wheel{int32_t(std::trunc(-e.Dy.value_or(0))), Flags()});
    return out;
  }
  if (e.Type == "pointer") {
    uint8_t want = e.Buttons.value_or(0);
    for (const auto& row : ButtonTable) {
      if ((Buttons & row.Bit) == (want & row.Bit)) continue;
      bool press = (want & row.Bit) != 0;
      out.push_back(post::Mouse{press ? row.Press : row.Release, row.Number, X, Y, Flags()});
      Buttons = press ? Buttons | row.Bit : Buttons & ~row.Bit;
    }
    post::Mouse move{mouse::Moved, 0, X, Y, Flags()};
    if (want & 1) {
      move.Type = mouse::LeftDragged;
    } else if (want & 4) {
      move.Type = mouse::RightDragged;
      move.Button = 1;
    } else if (want & 2) {
      move.Type = mouse::OtherDragged;
      move.Button = 2;
    }
    out.push_back(move);
  }
  return out;  // a heartbeat posts nothing
}

std::vector<Post> InputState::ReleaseAll() {
  std::vector<Post> out;
  while (!Keys.empty()) {  // the map is ordered by keysym, unsigned
    auto [keysym, code] = *Keys.begin();
    Keys.erase(Keys.begin());
    out.push_back(post::Key{code, false, Flags()});
  }
  for (const auto& row : ButtonTable) {
    if ((Buttons & row.Bit) == 0) continue;
    out.push_back(post::Mouse{row.Release, row.Number, X, Y, 0});
    Buttons &= uint8_t(~row.Bit);
  }
  return out;
}

void LineCutter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    size_t n = nl == nullptr ? bytes.size() : size_t(nl - bytes.data());
    started_ = started_ || n > 0;
    if (!tooLong_) {
      // One byte past the limit may be the carriage return before the line feed.
      if (cur_.size() + n > limit_ + 1) {
        tooLong_ = true;
        cur_.clear();
        cur_.shrink_to_fit();
      } else {
        cur_.append(bytes.data(), n);
      }
    }
    if (nl == nullptr) return;
    endLine();
    bytes.remove_prefix(n + 1);
  }
}

void LineCutter::endLine() {
  if (!tooLong_ && !cur_.empty() && cur_.back() == '\r') cur_.pop_back();
  if (!tooLong_ && cur_.size() > limit_) tooLong_ = true;
  ready_.push_back(tooLong_ ? Line{true, {}} : Line{false, std::move(cur_)});
  cur_.clear();
  tooLong_ = false;
  started_ = false;
}

std::optional<LineCutter::Line> LineCutter::Next() {
  if (ready_.empty()) return std::nullopt;
  Line l = std::move(ready_.front());
  ready_.pop_front();
  return l;
}

void LineCutter::Close() {
  if (started_ || tooLong_) endLine();
}

}  // namespace cucore
