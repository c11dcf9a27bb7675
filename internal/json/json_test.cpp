#include "internal/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "internal/json/encode.hpp"

namespace kit::json {
namespace {

TEST(AppendString, Escaping) {
  struct tc {
    std::string in;
    std::string log;  // quotes left off
    std::string web;  // same as log when empty
  };
  const tc cases[] = {
      {"", "", ""},
      {"plain text / 0x7f:\x7f", "plain text / 0x7f:\x7f", ""},
      {"\"quote\" \\back\\", "\\\"quote\\\" \\\\back\\\\", ""},
      {"\n\r\t\b\f", "\\n\\r\\t\\u0008\\u000c", ""},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f", ""},
      {"<a href=x>&amp;</a>", "<a href=x>&amp;</a>", "\\u003ca href=x\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", ""},
      // Each byte outside a well-formed sequence stands alone.
      {"a\xff" "b\x80", "a\\ufffdb\\ufffd", ""},
      {"\xc3", "\\ufffd", ""},                                   // truncated at the end
      {"\xe2\x82x", "\\ufffd\\ufffdx", ""},                       // truncated inside
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd", ""},
      {"\xc0\xaf\xc1\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd", ""},   // overlong two-byte forms
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd", ""},              // overlong three-byte form
      {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd", ""},   // overlong four-byte form
      {"\xed\xa0\x80\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd", ""},  // surrogates
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", ""},   // above U+10FFFF
      {"\xf5\xf8\xfe", "\\ufffd\\ufffd\\ufffd", ""},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", ""},                       // U+D7FF, just below the surrogates
      {"\xe2\x80\xa8<\xff", "\xe2\x80\xa8<\\ufffd", "\\u2028\\u003c\\ufffd"},
      {"0123456789\xc3\xa9" "0123456789\xe2\x80\xa8" "0123456789<\xff" "0123456789",
       "0123456789\xc3\xa9" "0123456789\xe2\x80\xa8" "0123456789<\\ufffd" "0123456789",
       "0123456789\xc3\xa9" "0123456789\\u2028" "0123456789\\u003c\\ufffd" "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string log = "prefix:", web;
    AppendString(log, c.in, Escaping::Log);
    AppendString(web, c.in, Escaping::Web);
    EXPECT_EQ(log, "prefix:\"" + c.log + "\"");
    EXPECT_EQ(web, "\"" + (c.web.empty() ? c.log : c.web) + "\"");
  }
}

TEST(AppendString, EachByteAtEveryPositionOfALongRun) {
  // The scan looks at eight bytes at a time; bytes next to the ones it must catch must not be caught.
  struct tc {
    char byte;
    std::string log, web;
  };
  const tc cases[] = {
      {'<', "<", "\\u003c"},   {'>', ">", "\\u003e"},  {'&', "&", "\\u0026"},
      {'"', "\\\"", "\\\""}, {'\\', "\\\\", "\\\\"}, {'\x1f', "\\u001f", "\\u001f"},
      {'\xe9', "\\ufffd", "\\ufffd"}, {'\x80', "\\ufffd", "\\ufffd"},
      {' ', " ", " "}, {'!', "!", "!"}, {'$', "$", "$"}, {'\'', "'", "'"}, {'=', "=", "="},
      {'?', "?", "?"}, {'.', ".", "."}, {'~', "~", "~"}, {'\x7f', "\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 24; ++at) {
      SCOPED_TRACE(std::to_string(int((unsigned char)c.byte)) + " at " + std::to_string(at));
      std::string in(24, 'a');
      in[at] = c.byte;
      std::string log, web;
      AppendString(log, in, Escaping::Log);
      AppendString(web, in, Escaping::Web);
      EXPECT_EQ(log, "\"" + in.substr(0, at) + c.log + in.substr(at + 1) + "\"");
      EXPECT_EQ(web, "\"" + in.substr(0, at) + c.web + in.substr(at + 1) + "\"");
    }
  }
}

// One byte or sequence at a time, by the rules alone: the oracle for texts too long to spell out.
std::string slowEscape(std::string_view in, bool web) {
  std::string out;
  auto at = [&](std::size_t k) { return k < in.size() ? (unsigned char)in[k] : 0; };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = at(i);
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && at(i + 1) < 0xA0) &&
        !(c == 0xED && at(i + 1) > 0x9F))
      len = 3;
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && at(i + 1) < 0x90) &&
        !(c == 0xF4 && at(i + 1) > 0x8F))
      len = 4;
    std::string_view seq = in.substr(i, len);
    if (c < 0x80) {
      char buf[8];
      if (c == '"' || c == '\\') out += {'\\', char(c)};
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || (web && (c == '<' || c == '>' || c == '&'))) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else out += char(c);
      ++i;
    } else if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      if (web && seq == "\xe2\x80\xa8") out += "\\u2028";
      else if (web && seq == "\xe2\x80\xa9") out += "\\u2029";
      else out += seq;
      i += len;
    }
  }
  return out;
}

TEST(AppendString, LongTextsAgreeWithTheRules) {
  // Pieces that meet at every offset of the scan's blocks, runs shorter and longer than its
  // buffered copies, and outputs many times the size of its buffer.
  const std::string pieces[] = {"a", "plain words ", "\"", "\\", "\n", "<", ">", "&",
                                std::string("\x00", 1), "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80",
                                std::string(200, 'x')};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string in;
    const std::size_t size = rng() % (round < 200 ? 64 : 20000);
    // Half the long texts have no long run, so that escapes alone fill the buffered output.
    const std::size_t kinds = std::size(pieces) - (round % 2);
    while (in.size() < size) in += pieces[rng() % kinds];
    SCOPED_TRACE("round " + std::to_string(round));
    for (bool web : {false, true}) {
      std::string out;
      AppendString(out, in, web ? Escaping::Web : Escaping::Log);
      ASSERT_EQ(out, "\"" + slowEscape(in, web) + "\"") << (web ? "web" : "log");
      EXPECT_LE(out.size(), EscapedSizeBound(in));
    }
  }
}

// Escapes in parts cut at the given offsets, each part carrying what the one before kept back.
std::string escapeInParts(std::string_view in, const std::vector<std::size_t>& cuts, Escaping mode) {
  std::string out, carried;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const bool last = i == cuts.size();
    const std::size_t to = last ? in.size() : cuts[i];
    const std::string part = carried + std::string(in.substr(from, to - from));
    const std::size_t used = AppendStringPart(out, part, mode, last);
    EXPECT_LE(part.size() - used, last ? 0u : 3u);
    carried = part.substr(used);
    from = to;
  }
  return out;
}

TEST(AppendStringPart, PartsGiveTheEscapedWholeWhereverTheyAreCut) {
  const std::string texts[] = {
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9 <&>\"\n",
      // Each malformed form, so that a cut never turns a bad byte into a good one.
      "\xff\xc3\xe2\x82x\xf0\x9f\x98\xed\xa0\x80\xc0\xaf\xe0\x80\xaf\xf4\x90\x80\x80\xf5\x80\xc3",
      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xe2\x80\xa8\xf0\x9f\x98\x80",
  };
  for (const auto& text : texts) {
    for (auto mode : {Escaping::Log, Escaping::Web}) {
      std::string whole;
      AppendString(whole, text, mode);
      whole = whole.substr(1, whole.size() - 2);
      // Every cut, and every pair of cuts, including two at one place.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        for (std::size_t j = i; j <= text.size(); ++j) {
          SCOPED_TRACE(std::to_string(i) + ", " + std::to_string(j));
          ASSERT_EQ(escapeInParts(text, {i}, mode), whole);
          ASSERT_EQ(escapeInParts(text, {i, j}, mode), whole);
        }
      }
    }
  }
}

// An empty view may carry a null pointer; the sanitizer build checks that it is never copied from.
TEST(AppendString, EmptyViewWithoutData) {
  for (auto mode : {Escaping::Log, Escaping::Web}) {
    std::string out;
    AppendString(out, std::string_view(), mode);
    EXPECT_EQ(out, "\"\"");
  }
}

TEST(EscapedSizeBound, CountsEveryByteThatMayGrow) {
  EXPECT_EQ(EscapedSizeBound(""), 2u);
  EXPECT_EQ(EscapedSizeBound(std::string(100003, 'a')), 100005u);
  EXPECT_EQ(EscapedSizeBound(std::string(100003, '<')), 600020u);  // past the counters' wrap
  EXPECT_EQ(EscapedSizeBound("a\xc3\xa9\n"), 4u + 15u + 2u);
}

TEST(Writer, CompactDocument) {
  Writer w(Escaping::Web);
  w.BeginObject().Key("a").Int(-1).Key("b<").BeginArray().Bool(true).Null().Uint(18446744073709551615u);
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray().Key("c").Double(0.25).Key("d").Raw("{\"x\":1}");
  w.EndObject();
  EXPECT_EQ(w.Buffer(), "{\"a\":-1,\"b\\u003c\":[true,null,18446744073709551615,{},[]],\"c\":0.25,\"d\":{\"x\":1}}");
  EXPECT_EQ(w.Error(), nullptr);
}

TEST(Writer, NonFiniteNumberFailsTheDocument) {
  struct tc {
    double d;
    std::string err;
  };
  const tc cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginArray().Double(c.d).Double(std::nan("")).EndArray();
    EXPECT_EQ(TextOf(w.Error()), c.err);  // the first failure is the one reported
  }
}

}  // namespace
}  // namespace kit::json

namespace sample {

struct point {
  int X = 0;
  std::optional<std::string> Label;
};

void WriteJSON(kit::json::Writer& w, const point& p) {
  w.BeginObject().Key("x");
  WriteJSON(w, p.X);
  w.Key("label");
  WriteJSON(w, p.Label);
  w.EndObject();
}

TEST(Marshal, Values) {
  using kit::json::Marshal;
  EXPECT_EQ(Marshal(true).first, "true");
  EXPECT_EQ(Marshal("a&b").first, "\"a\\u0026b\"");
  EXPECT_EQ(Marshal("a&b", kit::json::Escaping::Log).first, "\"a&b\"");
  EXPECT_EQ(Marshal(std::string("s")).first, "\"s\"");
  EXPECT_EQ(Marshal(nullptr).first, "null");
  EXPECT_EQ(Marshal(std::uint8_t(200)).first, "200");
  EXPECT_EQ(Marshal(std::int64_t(-5)).first, "-5");
  EXPECT_EQ(Marshal(1.5f).first, "1.5");
  EXPECT_EQ(Marshal(std::vector<std::optional<int>>{1, std::nullopt}).first, "[1,null]");
  EXPECT_EQ(Marshal(std::map<std::string, std::vector<int>>{{"b", {}}, {"a", {1, 2}}}).first,
            "{\"a\":[1,2],\"b\":[]}");
  EXPECT_EQ(Marshal(std::vector<point>{{1, "one"}, {2, std::nullopt}}).first,
            "[{\"x\":1,\"label\":\"one\"},{\"x\":2,\"label\":null}]");
  auto [doc, err] = Marshal(std::vector<double>{1, std::nan("")});
  EXPECT_EQ(doc, "");
  EXPECT_EQ(kit::TextOf(err), "json: unsupported value: NaN");
}

}  // namespace sample
