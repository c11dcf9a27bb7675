#include "internal/json/decode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace kit::json {
namespace {

struct record {
  bool B = false;
  std::string S = "keep";
  std::int64_t I = 7;
  double D = 0.5;
  std::string Lower, Upper;
  std::string Level;  // through a custom decoder that accepts only "warn"
  std::int64_t InnerI = 0;  // members of the nested object "inner"
  std::string InnerS;
  std::vector<std::string> Names;  // the "name" of each object in the array "list"
  // Compares the whole record, so a case also fails when a member it does not mention has changed.
  // D compares as a double, where -0.0 equals 0.0.
  bool operator==(const record&) const = default;
};

Fields JSONFields(record& r) {
  return {
      {"b", &r.B},
      {"s", &r.S},
      {"i", &r.I},
      {"d", &r.D},
      {"name", &r.Lower},
      {"Name", &r.Upper},
      {"level", Decoder([&r](const Value& v) -> Err {
         if (!v.IsString()) return v.Mismatch("Level");
         if (v.String() != "warn") return NewErr("bad level " + std::string(v.String()));
         r.Level = v.String();
         return nullptr;
       })},
      {"inner", Fields{{"i", &r.InnerI}, {"s", &r.InnerS}}},
      {"list", Each{[&r]() -> Fields {
         r.Names.emplace_back();
         return {{"name", &r.Names.back()}};
       }}},
  };
}

void PrintTo(const record& r, std::ostream* os) {
  *os << "{B=" << r.B << " S=" << testing::PrintToString(r.S) << " I=" << r.I << " D=" << r.D
      << " Lower=" << r.Lower << " Upper=" << r.Upper << " Level=" << r.Level << " InnerI=" << r.InnerI
      << " InnerS=" << r.InnerS << " Names=" << testing::PrintToString(r.Names) << "}";
}

// Applies change to a default record, so a case spells out just the members it expects to differ.
record with(std::function<void(record&)> change) {
  record r;
  change(r);
  return r;
}

// U+FFFD in UTF-8.
const std::string fffd = "\xef\xbf\xbd";

TEST(Decode, Cases) {
  struct tc {
    std::string name, body;
    std::string err;  // empty: success
    record want;
  };
  const tc cases[] = {
      {"empty", "", "EOF", {}},
      {"white space only", " \n\t\r ", "EOF", {}},
      {"cut in a literal", "{\"b\":tr", "unexpected EOF", {}},
      {"cut before the brace", "{\"b\":true", "unexpected EOF", {}},
      {"cut after a comma", "{\"b\":true,", "unexpected EOF", {}},
      {"cut in a string", "{\"s\":\"ab", "unexpected EOF", {}},
      {"cut in an escape", "{\"s\":\"\\u12", "unexpected EOF", {}},
      {"cut in a number", "{\"d\":1.", "unexpected EOF", {}},
      {"cut deep in a skipped member", "{\"x\":[[{\"y\":[", "unexpected EOF", {}},
      {"every field kind",
       "  {\"b\":true,\"s\":\"x\\u00e9\",\"i\":-3,\"d\":1e2}",
       "",
       with([](record& r) { r.B = true, r.S = "x\xc3\xa9", r.I = -3, r.D = 100; })},
      {"names in another case", "{\"B\":true,\"S\":\"up\"}", "", with([](record& r) { r.B = true, r.S = "up"; })},
      {"exact name first", "{\"Name\":\"u\",\"name\":\"l\"}", "", with([](record& r) { r.Upper = "u", r.Lower = "l"; })},
      {"folded name takes the first field", "{\"NAME\":\"first\"}", "", with([](record& r) { r.Lower = "first"; })},
      {"names fold as Unicode does", "{\"\xc5\xbf\":\"long s\"}", "",
       with([](record& r) { r.S = "long s"; })},
      {"names that only look alike", "{\"\xc4\xb0\":true,\"n\xc3\xa4me\":\"x\",\"nam\":\"y\"}", "", {}},
      {"unknown members skipped", "{\"zz\":{\"x\":[1,{\"y\":null}]},\"b\":true}", "", with([](record& r) { r.B = true; })},
      {"null leaves fields", "{\"s\":null,\"i\":null,\"level\":null}", "", {}},
      {"last duplicate wins", "{\"i\":1,\"i\":2}", "", with([](record& r) { r.I = 2; })},
      {"integer limits", "{\"i\":-9223372036854775808,\"d\":3}", "",
       with([](record& r) { r.I = INT64_MIN, r.D = 3; })},
      {"a number too small for a double is zero", "{\"d\":-1e-400}", "", with([](record& r) { r.D = -0.0; })},
      {"top-level null", "null", "", {}},
      {"what follows the value is not parsed", "{\"b\":true} {\"b\":false} [ \xff", "", with([](record& r) { r.B = true; })},
      {"nor what follows a top-level literal", "nullx", "", {}},
      {"custom decoder", "{\"level\":\"warn\"}", "", with([](record& r) { r.Level = "warn"; })},
      {"custom decoder fails", "{\"level\":\"loud\"}", "bad level loud", {}},
      {"custom decoder sees the kind", "{\"level\":3}", "json: cannot unmarshal number into field level of type Level", {}},
      {"custom decoder sees an object's kind", "{\"level\":{\"a\":1}}",
       "json: cannot unmarshal object into field level of type Level", {}},
      {"nested object", "{\"inner\":{\"x\":[{}],\"I\":4,\"s\":\"in\"},\"b\":true}", "",
       with([](record& r) { r.InnerI = 4, r.InnerS = "in", r.B = true; })},
      {"nested null", "{\"inner\":null}", "", {}},
      {"nested member of the wrong type", "{\"inner\":{\"i\":\"4\"}}",
       "json: cannot unmarshal string into field i of type int64", {}},
      {"not an object where one is nested", "{\"inner\":[1]}",
       "json: cannot unmarshal array into field inner of type object", {}},
      {"cut inside a nested object", "{\"inner\":{\"i\":1", "unexpected EOF", {}},
      {"an array of objects", "{\"list\":[{\"name\":\"a\",\"x\":[1]},{},{\"NAME\":\"c\"}],\"b\":true}", "",
       with([](record& r) { r.Names = {"a", "", "c"}, r.B = true; })},
      {"an empty array", "{\"list\":[]}", "", {}},
      {"an element that is no object", "{\"list\":[{\"name\":\"a\"},2,{\"name\":\"c\"}]}",
       "json: cannot unmarshal number into field list of type object", {}},
      {"not an array where one is", "{\"list\":{\"name\":\"a\"}}",
       "json: cannot unmarshal object into field list of type array", {}},
      {"cut inside an array of objects", "{\"list\":[{\"name\":\"a\"},", "unexpected EOF", {}},
      {"top-level array", "[1]", "json: cannot unmarshal array into value of type object", {}},
      {"top-level string", "\"x\"", "json: cannot unmarshal string into value of type object", {}},
      {"top-level number ends at a non-digit", "12abc", "json: cannot unmarshal number into value of type object", {}},
      {"string into bool", "{\"b\":\"yes\"}", "json: cannot unmarshal string into field b of type bool", {}},
      {"bool into string", "{\"S\":false}", "json: cannot unmarshal bool into field s of type string", {}},
      {"fraction into int", "{\"i\":1.5}", "json: cannot unmarshal number into field i of type int64", {}},
      {"exponent into int", "{\"i\":1e2}", "json: cannot unmarshal number into field i of type int64", {}},
      {"int overflow", "{\"i\":9223372036854775808}", "json: cannot unmarshal number into field i of type int64", {}},
      {"double overflow", "{\"d\":1e400}", "json: cannot unmarshal number into field d of type float64", {}},
      {"double overflow without exponent", "{\"d\":" + std::string(400, '9') + "}",
       "json: cannot unmarshal number into field d of type float64", {}},
      {"string into double", "{\"d\":\"1\"}", "json: cannot unmarshal string into field d of type float64", {}},
      {"array into double", "{\"d\":[]}", "json: cannot unmarshal array into field d of type float64", {}},
      {"a syntax error outranks a type error", "{\"b\":\"yes\",x}", "json: syntax error at offset 11", {}},
      {"unquoted key", "{x}", "json: syntax error at offset 1", {}},
      {"trailing comma", "\n[1,]", "json: syntax error at offset 4", {}},
      {"missing colon", "{\"b\" true}", "json: syntax error at offset 5", {}},
      {"missing comma", "{\"b\":true \"s\":\"x\"}", "json: syntax error at offset 10", {}},
      {"wrong closing bracket", "{\"x\":[1}", "json: syntax error at offset 7", {}},
      {"leading zero", "{\"d\":01}", "json: syntax error at offset 6", {}},
      {"bare minus", "{\"d\":-}", "json: syntax error at offset 6", {}},
      {"misspelt literal", "{\"b\":True}", "json: syntax error at offset 5", {}},
      {"control byte in a string", "{\"s\":\"a\nb\"}", "json: syntax error at offset 7", {}},
      {"unknown escape", "{\"s\":\"\\x\"}", "json: syntax error at offset 7", {}},
      {"bad hex digit", "{\"s\":\"\\u12g4\"}", "json: syntax error at offset 10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record got;
    Err err = Decode(c.body, got);
    EXPECT_EQ(TextOf(err), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Strings decode the way the writer encodes: each byte outside a well-formed UTF-8 sequence
// and each escaped surrogate without its partner becomes U+FFFD; nothing is refused for it.
TEST(Decode, BadTextBecomesTheReplacementCharacter) {
  // A doubled backslash puts a JSON escape into the text, a single one the raw byte. The pair
  // d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, the four bytes expected.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82", fffd + fffd},             // a sequence cut short
      {"\xc0\xaf", fffd + fffd},             // an overlong form
      {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate written in UTF-8
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\ud800", fffd},
      {"\\udc00x", fffd + "x"},
      {"\\ud800\\u0041", fffd + "A"},
      {"\\ud800\\ud83d\\ude00", fffd + "\xf0\x9f\x98\x80"},
      {"\\ud800\\", ""},  // the escape after the lone surrogate is still read, and cut short
  };
  for (const auto& [inside, want] : cases) {
    SCOPED_TRACE(inside);
    record got;
    // In the last row the quote added here follows a backslash and so becomes an escaped quote.
    // The string then swallows the brace and never ends.
    Err err = Decode("{\"s\":\"" + inside + "\"}", got);
    // An empty want can mark the failing row because no other row decodes to an empty string.
    if (want.empty()) {
      EXPECT_EQ(err, ErrUnexpectedEOF);
      continue;
    }
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(got.S, want);
  }
  // In keys and in skipped members too.
  record got;
  EXPECT_EQ(Decode("{\"\xff\":\"\xfe\",\"x\xc3\":[\"\\udfff\"],\"b\":true}", got), nullptr);
  // b comes after the malformed key and values, so true shows that decoding carried on past them.
  EXPECT_TRUE(got.B);
}

// Wraps inner in depth brackets, objects and arrays in turn with an object outermost. Closers go
// in at the front to mirror the openers: nested(3) is {"k":[{"k":1}]}, and depth 0 gives inner
// alone.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"k\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + inner + close;
}

TEST(Decode, NestingUpToTheLimit) {
  record got;
  // The outer object is one level; the skipped member holds the rest.
  EXPECT_EQ(Decode("{\"x\":" + nested(MaxDepth - 1) + ",\"b\":true}", got), nullptr);
  // Shows that the decoder came back to the outer object after the deep member.
  EXPECT_TRUE(got.B);
  // One level too many, counting the outer object. The offset below relies on MaxDepth being even:
  // the last opener, at index 9999, is then a lone "[" directly before the 1. No earlier byte is a
  // 1, so find gives the right place.
  std::string tooDeep = "{\"x\":" + nested(MaxDepth) + "}";
  // The bracket refused is the innermost one, just before the 1.
  EXPECT_EQ(TextOf(Decode(tooDeep, got)),
            "json: exceeded max depth of 10000 at offset " + std::to_string(tooDeep.find('1') - 1));
  // Exactly MaxDepth open brackets are still allowed, so the input ends before the limit is
  // passed. The end-of-input error also outranks the mismatch of an array with a record.
  EXPECT_EQ(Decode(std::string(MaxDepth, '['), got), ErrUnexpectedEOF);
}

// Compares with the error values themselves, not their text. ErrEOF means that no value had begun,
// ErrUnexpectedEOF that one was cut short.
TEST(Decode, EndOfInputErrorsAreTheSharedValues) {
  record r;
  EXPECT_EQ(Decode("", r), ErrEOF);
  EXPECT_EQ(Decode("{", r), ErrUnexpectedEOF);
}

TEST(AppendFolded, FoldsEachCharacterAndKeepsStrayBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Steve JOINED", "steve joined"},
      {"\xc3\x89" "COLE \xce\xa3", "\xc3\xa9" "cole \xcf\x83"},  // ÉCOLE Σ
      {"\xe2\x84\xaa", "k"},                                 // the Kelvin sign
      {"a\xff\xc3", "a\xff\xc3"},                             // no UTF-8
  };
  for (const auto& [in, want] : cases) {
    std::string out = "kept ";
    AppendFolded(out, in);
    EXPECT_EQ(out, "kept " + want) << in;
  }
}

// Every character against the data the table was made from: Debian's unicode-data, which
// scripts/install-deps installs and scripts/unicode-tables reads.
TEST(SimpleFold, FoldsEveryCharacterAsTheUnicodeDataSays) {
  const char* path = "/usr/share/unicode/CaseFolding.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " cannot be read: install unicode-data (scripts/install-deps)";
  std::vector<char32_t> want(0x110000);
  for (char32_t c = 0; c < want.size(); ++c) want[c] = c;
  std::size_t folding = 0;
  for (std::string line; std::getline(in, line);) {
    // "0041; C; 0061; # LATIN CAPITAL LETTER A": simple folding takes the C and S lines.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') || !std::getline(fields, mapping, ';'))
      continue;
    if (status != " C" && status != " S") continue;
    want[std::stoul(code, nullptr, 16)] = char32_t(std::stoul(mapping, nullptr, 16));
    ++folding;
  }
  ASSERT_GT(folding, 1000u) << path << " holds no folding";
  int wrong = 0;
  for (char32_t c = 0; c < want.size(); ++c) {
    if (SimpleFold(c) == want[c]) continue;
    if (++wrong <= 10) {
      ADD_FAILURE() << std::hex << "U+" << std::uint32_t(c) << " folds to U+" << std::uint32_t(SimpleFold(c))
                    << ", the data says U+" << std::uint32_t(want[c]) << " (run scripts/unicode-tables)";
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kit::json
