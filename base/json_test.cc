#include "base/json.h"

#include <cmath>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::json {
namespace {

using ::testing::HasSubstr;

std::string enc(const Value& v, const EncodeOptions& o = {}) {
  auto r = Encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

Value parse(std::string_view text) {
  auto r = Parse(text, 1 << 20);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return r.value_or(Value());
}

// ---- Encoding ----

TEST(JsonEncode, StringsFollowTheWireRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"nl\ncr\rtab\t", R"("nl\ncr\rtab\t")"},
      {std::string("\x00\x01\b\f\x1f\x0b", 6), R"("\u0000\u0001\b\f\u001f\u000b")"},
      {"del\x7f/slash", "\"del\x7f/slash\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      // A truncated sequence: one replacement per invalid byte.
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      // An encoded surrogate and an overlong slash are invalid too.
      {"\xed\xa0\x80|\xc0\xaf", R"("\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
      // A real U+FFFD is valid text.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Value(c.in)), c.want) << c.want;
}

// Plain text is checked several bytes at a time: every byte that needs a
// look, at every place in and across those words, is still handled.
TEST(JsonEncode, SpecialBytesAnywhereInLongText) {
  struct Special {
    std::string in, want;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
      {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"},
  };
  for (bool html : {false, true}) {
    EncodeOptions o;
    o.EscapeHTML = html;
    for (const auto& sp : specials) {
      for (size_t at = 0; at <= 24; ++at) {
        const std::string head(at, 'a'), tail(24 - at, 'z');
        EXPECT_EQ(enc(Value(head + sp.in + tail), o), "\"" + head + sp.want + tail + "\"") << at << " " << sp.want;
      }
    }
    // Two escapes in one text, each followed by a long plain run.
    EXPECT_EQ(enc(Value("q\"" + std::string(17, 'p') + "\t" + std::string(9, 'r')), o),
              "\"q\\\"" + std::string(17, 'p') + "\\t" + std::string(9, 'r') + "\"");
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      // Negative zero reads back as the integer 0, so it is written "0".
      {-0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      // Past 2^53 the digits are the shortest that read back, then zeros.
      {9223372036854775808.0, "9223372036854776000"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234567e19, "12345678901234567000"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1e17, "-100000000000000000"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.00003, "0.00003"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1.23e-10, "1.23e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want);
}

TEST(JsonEncode, NonFiniteFloatsAreErrors) {
  struct Case {
    double f;
    std::string text;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    Error err = AppendEncoded(out, Value{{"a", 1}, {"b", Value::array({1, c.f})}});
    EXPECT_TRUE(Is(err, ErrUnsupportedValue));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(out, "keep");  // nothing half-written
    EXPECT_TRUE(Is(AppendFloat(out, c.f), ErrUnsupportedValue));
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  ASSERT_FALSE(AppendFloat(out, 2.5e-8));
  EXPECT_EQ(out, "2.5e-8");
  out.clear();
  ASSERT_FALSE(AppendFloat(out, 9223372036854775808.0));
  EXPECT_EQ(out, "9223372036854776000");
}

TEST(JsonEncode, ContainersAndKeyOrder) {
  Value rec;  // a record: declared order survives
  rec["zeta"] = 1;
  rec["alpha"] = Value::array({true, false, nullptr});
  rec["mid"] = Value::object();
  rec["list"] = Value::array();
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"<", 0}};
  rec["map"] = m;  // a map: sorted by its own order
  EXPECT_EQ(enc(rec), R"({"zeta":1,"alpha":[true,false,null],"mid":{},"list":[],"map":{"\u003c":0,"a":1,"b":2}})");

  EXPECT_EQ(enc(rec, {.SortKeys = true}),
            R"({"alpha":[true,false,null],"list":[],"map":{"\u003c":0,"a":1,"b":2},"mid":{},"zeta":1})");
  EXPECT_EQ(enc(Value{{"a<b", "x&y"}}, {.EscapeHTML = false}), R"({"a<b":"x&y"})");
}

TEST(JsonEncode, Indented) {
  Value v;
  v["b"] = Value::array({1, Value{{"c", "d"}}});
  v["a"] = Value::object();
  v["e"] = Value::array();
  EXPECT_EQ(enc(v, {.SortKeys = true, .Indent = "  "}),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(enc(Value(5), {.Indent = "\t"}), "5");
}

TEST(JsonEncode, RoundTripsParsedText) {
  const std::string text = R"({"id":"a1","n":[1,-2,3.25,1e+21,1e-7],"o":{"k":null,"t":true},"s":"\u003c\n\u2028é"})";
  EXPECT_EQ(enc(parse(text)), text);
}

TEST(JsonEncode, NegativeZeroIsAFixedPoint) {
  // Encoding what the decoder read, reading it again and encoding once more
  // gives the same bytes, also for texts that read as negative zero.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"-0.0", "0"}, {"-0e0", "0"}, {"-1e-400", "0"}, {"[-0.0]", "[0]"}, {"-0", "0"}, {"{\"x\":-0.0e5}", "{\"x\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string once = enc(parse(c.text));
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(enc(parse(once)), once);
  }
}

// ---- Decoding ----

TEST(JsonParse, AcceptsValuesWithSurroundingSpace) {
  EXPECT_EQ(parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n"), (Value{{"a", {1, 2}}}));
  EXPECT_EQ(parse("\"x\""), Value("x"));
  EXPECT_EQ(parse("-0.5e1"), Value(-5.0));
  EXPECT_EQ(parse("18446744073709551615"), Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(parse(R"("\ud83d\ude00 \/ \u00e9")"), Value("\xf0\x9f\x98\x80 / \xc3\xa9"));
  // Duplicate keys: the last one wins.
  EXPECT_EQ(parse(R"({"a":1,"a":2})"), (Value{{"a", 2}}));
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in, text;
    size_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"1 2", "invalid character '2' after top-level value", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"-", "unexpected end of JSON input", 1},
      {"1.x", "invalid character 'x' in numeric literal", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"tru", "unexpected end of JSON input", 3},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, 1024);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << c.in;
    EXPECT_EQ(r.error().message(), c.text) << c.in;
    const auto* info = As<SyntaxErrorInfo>(r.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Offset, c.offset) << c.in;
    EXPECT_TRUE(Validate(c.in)) << c.in;
  }
}

TEST(JsonParse, Limits) {
  auto big = Parse("[1,2,3]", 6);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  EXPECT_TRUE(Parse("[1,2,3]", 7).has_value());

  std::string deep = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  EXPECT_TRUE(Parse(deep, deep.size()).has_value());
  std::string deeper = "[" + deep + "]";
  auto r = Parse(deeper, deeper.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooDeep));

  // What the checks accept, Parse accepts: an out-of-range number fails them all.
  for (std::string n : {std::string("1e400"), std::string("-1e309"), std::string(400, '9')}) {
    SCOPED_TRACE(n);
    auto nr = Parse(n, 1024);
    ASSERT_FALSE(nr.has_value());
    EXPECT_TRUE(Is(nr.error(), ErrNumberRange));
    EXPECT_TRUE(Is(Validate(n), ErrNumberRange));
    EXPECT_TRUE(Is(Validate("{\"id\":" + n + "}"), ErrNumberRange));
    EXPECT_FALSE(ScanValue("[" + n + "]").has_value());
    EXPECT_FALSE(RawValue::From(n).has_value());
    EXPECT_FALSE(SplitObject("{\"params\":[" + n + "]}").has_value());
  }
  EXPECT_EQ(parse("1e-400"), Value(0.0));  // underflow is zero, as strtod gives it
}

TEST(JsonParse, RepairsBadTextInsideStrings) {
  // Each invalid byte, and each lone surrogate escape, becomes U+FFFD; a
  // valid pair next to a lone one survives.
  EXPECT_EQ(parse("{\"k\xff\":\"a\xe2\x82z\"}"), (Value{{"k\xef\xbf\xbd", "a\xef\xbf\xbd\xef\xbf\xbdz"}}));
  EXPECT_EQ(parse(R"(["\ud800", "\udc00x", "\ud800\ud83d\ude00"])"),
            Value::array({"\xef\xbf\xbd", "\xef\xbf\xbdx", "\xef\xbf\xbd\xf0\x9f\x98\x80"}));
}

// ---- Raw values ----

TEST(JsonRaw, SplitObjectKeepsBytes) {
  const std::string text = R"( {"jsonrpc":"2.0", "id" : 1.0e0 ,"params":{"b" : [1, 2],"s":"\u00e9"},"k\u0041y":null} )";
  auto members = SplitObject(text);
  ASSERT_TRUE(members.has_value()) << members.error().message();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].Key, "jsonrpc");
  EXPECT_EQ((*members)[0].Value.bytes(), R"("2.0")");
  EXPECT_EQ((*members)[1].Value.bytes(), "1.0e0");
  EXPECT_EQ((*members)[2].Value.bytes(), R"({"b" : [1, 2],"s":"\u00e9"})");
  EXPECT_EQ((*members)[3].Key, "kAy");
  EXPECT_TRUE((*members)[3].Value.IsNull());
  // A bound on the members refuses an object with more.
  EXPECT_TRUE(SplitObject(text, 4).has_value());
  auto tooMany = SplitObject(text, 3);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(Is(tooMany.error(), ErrTooManyMembers)) << tooMany.error().message();

  ASSERT_NE(FindMember(*members, "ID"), nullptr);
  EXPECT_EQ(FindMember(*members, "ID")->bytes(), "1.0e0");
  EXPECT_EQ(FindMember(*members, "nope"), nullptr);
  // Several members match: the last one wins, whether it matches exactly or
  // only ignoring case (as Parse and Fields read them).
  for (auto [text, want] : {std::pair{R"({"method":"a","method":"b"})", R"("b")"},
                            {R"({"method":"a","Method":"b"})", R"("b")"},
                            {R"({"METHOD":"a","method":"b"})", R"("b")"}}) {
    SCOPED_TRACE(text);
    auto both = SplitObject(text);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(FindMember(*both, "method")->bytes(), want);
    EXPECT_EQ(*Member(parse(text), "method"), "b");
  }

  auto empty = SplitObject(" {} ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(JsonRaw, SplitErrors) {
  auto notObject = SplitObject("[1]");
  ASSERT_FALSE(notObject.has_value());
  EXPECT_TRUE(Is(notObject.error(), ErrWrongType));
  EXPECT_EQ(notObject.error().message(), "json: wrong type: want object, got array");
  auto broken = SplitObject(R"({"a":1,})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(Is(broken.error(), ErrSyntax));
  EXPECT_FALSE(SplitArray("{}").has_value());

  auto items = SplitArray(R"([ 1 ,"two", {"three": 3} ,[]])");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[2].bytes(), R"({"three": 3})");
  EXPECT_EQ((*items)[3].bytes(), "[]");
}

TEST(JsonRaw, EncodeWritesRawBytes) {
  auto id = RawValue::From("  12345678901234567890123  ");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->bytes(), "12345678901234567890123");
  auto params = RawValue::From(R"({"z":1,"a":"<\u00e9>"})");
  ASSERT_TRUE(params.has_value());

  Value msg;
  msg["id"] = Raw(*id);
  msg["params"] = Raw(*params);
  msg["none"] = Raw(RawValue());
  // Neither re-sorted nor turned into a double; strings escaped as any other.
  EXPECT_EQ(enc(msg, {.SortKeys = true}),
            R"({"id":12345678901234567890123,"none":null,"params":{"z":1,"a":"\u003c\u00e9\u003e"}})");
  EXPECT_EQ(enc(msg, {.EscapeHTML = false}),
            R"({"id":12345678901234567890123,"params":{"z":1,"a":"<\u00e9>"},"none":null})");
  auto id2 = RawValue::From("\"x<y&z>\xe2\x80\xa8\xe2\x80\xa9\"");
  ASSERT_TRUE(id2.has_value());
  EXPECT_EQ(enc(Raw(*id2)), R"("x\u003cy\u0026z\u003e\u2028\u2029")");

  // Whitespace between tokens goes (the output stays one line); invalid
  // UTF-8 in strings is replaced as in any other string.
  auto spaced = RawValue::From("{\n \"a\" : [1,\t2],\n \"b\":\"x y\xff\"\n}");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(enc(Raw(*spaced)), R"({"a":[1,2],"b":"x y\ufffd"})");

  EXPECT_FALSE(RawValue::From("{").has_value());
  EXPECT_FALSE(RawValue::From("1 2").has_value());
  EXPECT_FALSE(RawValue::From("").has_value());

  // A binary node that Raw() did not make cannot be encoded.
  auto bad = Encode(Value::binary({1, 2, 3}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrUnsupportedValue));
}

TEST(JsonRaw, OfAndParse) {
  auto r = RawValue::Of(Value{{"a", "<"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), R"({"a":"\u003c"})");
  EXPECT_EQ(r->Parse().value(), (Value{{"a", "<"}}));
  EXPECT_TRUE(RawValue().Parse().value().is_null());
}

// ---- Members and typed decoding ----

struct Desktop {
  std::string Identifier;
  std::string Team;
};

Error DecodeJSON(const Value& v, Desktop& d) {
  Fields f(v);
  f.Require("identifier", d.Identifier).Get("team", d.Team);
  return f.Strict();
}

struct Brand {
  std::string Id;
  int MaxTurns = 0;
  uint8_t Small = 0;
  double Ratio = 0;
  bool On = false;
  std::optional<std::string> Note;
  std::vector<Desktop> Desktops;
  std::map<std::string, int64_t> Counts;
  Value Extra;
};

Error DecodeJSON(const Value& v, Brand& b) {
  Fields f(v);
  f.Get("id", b.Id)
      .Get("max_turns", b.MaxTurns)
      .Get("small", b.Small)
      .Get("ratio", b.Ratio)
      .Get("on", b.On)
      .Get("note", b.Note)
      .Get("desktops", b.Desktops)
      .Get("counts", b.Counts)
      .Get("extra", b.Extra)
      .Allow("comment");
  return f.Strict();
}

TEST(JsonFields, DecodesRecords) {
  Brand b;
  b.Note = "old";
  Error err = Decode(parse(R"({
    "id": "ostrel", "MAX_TURNS": 12, "small": 255, "ratio": 2, "on": true, "note": null,
    "desktops": [{"identifier": "ai.ostrel.desktop", "team": "Q3ZT7WM2KD"}],
    "counts": {"b": 2, "a": -1}, "extra": {"any": [1]}, "comment": "ignored"})"),
                     b);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(b.Id, "ostrel");
  EXPECT_EQ(b.MaxTurns, 12);  // matched ignoring case
  EXPECT_EQ(b.Small, 255);
  EXPECT_EQ(b.Ratio, 2.0);
  EXPECT_TRUE(b.On);
  EXPECT_FALSE(b.Note.has_value());  // null empties an optional
  ASSERT_EQ(b.Desktops.size(), 1u);
  EXPECT_EQ(b.Desktops[0].Team, "Q3ZT7WM2KD");
  EXPECT_EQ(b.Counts, (std::map<std::string, int64_t>{{"a", -1}, {"b", 2}}));
  EXPECT_EQ(b.Extra, (Value{{"any", {1}}}));

  // Absent and null members leave fields as they were.
  Brand kept;
  kept.Id = "x";
  ASSERT_FALSE(Decode(parse(R"({"id": null})"), kept));
  EXPECT_EQ(kept.Id, "x");
  ASSERT_FALSE(Decode(parse("null"), kept));
}

TEST(JsonFields, LastMatchWins) {
  Value v = parse(R"({"Name": "folded", "name": "exact"})");
  ASSERT_NE(Member(v, "name"), nullptr);
  EXPECT_EQ(*Member(v, "name"), "exact");
  EXPECT_EQ(*Member(v, "NAME"), "exact");
  EXPECT_EQ(*Member(parse(R"({"name": "exact", "NAME": "later"})"), "name"), "later");
  EXPECT_EQ(Member(v, "nam"), nullptr);
  EXPECT_EQ(Member(Value::array(), "name"), nullptr);
}

TEST(JsonFields, Errors) {
  struct Case {
    std::string in;
    Error kind;
    std::string text, field;
  } cases[] = {
      {R"({"id": 5})", ErrWrongType, R"(json: wrong type for field "id": want string, got number)", "id"},
      {R"({"max_turns": 1.5})", ErrWrongType, R"(json: wrong type for field "max_turns": want integer, got number)",
       "max_turns"},
      {R"({"max_turns": 3000000000})", ErrWrongType,
       R"(json: wrong type for field "max_turns": want integer in range, got number)", "max_turns"},
      {R"({"small": -1})", ErrWrongType, R"(json: wrong type for field "small": want integer in range, got number)",
       "small"},
      {R"({"on": "yes"})", ErrWrongType, R"(json: wrong type for field "on": want bool, got string)", "on"},
      {R"({"desktops": {}})", ErrWrongType, R"(json: wrong type for field "desktops": want array, got object)",
       "desktops"},
      {R"({"desktops": [{"identifier": "a"}, {"identifier": 7}]})", ErrWrongType,
       R"(json: wrong type for field "desktops[1].identifier": want string, got number)", "desktops[1].identifier"},
      {R"({"counts": {"a": "1"}})", ErrWrongType, R"(json: wrong type for field "counts.a": want integer, got string)",
       "counts.a"},
      {R"({"desktops": [{"team": "t"}]})", ErrMissingField, R"(json: missing field "desktops[0].identifier")",
       "desktops[0].identifier"},
      {R"({"id": "a", "x": 1, "y": 2})", ErrUnknownField, R"(json: unknown field "x")", "x"},
      {R"({"desktops": [{"identifier": "a", "Tea": 1}]})", ErrUnknownField, R"(json: unknown field "Tea")", "Tea"},
      {R"([1])", ErrWrongType, "json: wrong type: want object, got array", ""},
  };
  for (const auto& c : cases) {
    Brand b;
    Error err = Decode(parse(c.in), b);
    ASSERT_TRUE(err) << c.in;
    EXPECT_TRUE(Is(err, c.kind)) << c.in;
    EXPECT_EQ(err.message(), c.text);
    const auto* info = As<FieldErrorInfo>(err);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Field, c.field);
  }
}

struct Legacy {
  int A = 0;
};
void from_json(const Value& v, Legacy& l) { l.A = v.at("a").get<int>(); }

TEST(JsonFields, ThrowingFromJsonIsCaught) {
  Legacy l;
  ASSERT_FALSE(Decode(parse(R"({"a": 3})"), l));
  EXPECT_EQ(l.A, 3);
  Error err = Decode(parse(R"({"b": 3})"), l);
  EXPECT_TRUE(Is(err, ErrWrongType));
  EXPECT_THAT(err.message(), HasSubstr("json: wrong type: "));
}

}  // namespace
}  // namespace base::json
