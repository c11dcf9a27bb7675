#include "internal/json/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kit::json {
namespace {

// Yields the body in pieces of at most chunk bytes and counts what it handed out.
class chunkedBody : public kit::http::BodyReader {
 public:
  chunkedBody(std::string body, std::size_t chunk, Err failure = ErrEOF)
      : body_(std::move(body)), chunk_(chunk), failure_(std::move(failure)) {}
  std::pair<std::size_t, Err> Read(char* buf, std::size_t n) override {
    if (Delivered == body_.size()) return {0, failure_};
    std::size_t k = std::min({n, chunk_, body_.size() - Delivered});
    std::copy_n(body_.data() + Delivered, k, buf);
    Delivered += k;
    return {k, nullptr};
  }
  std::size_t Delivered = 0;

 private:
  std::string body_;
  std::size_t chunk_;
  Err failure_;
};

struct record {
  bool B = false;
  std::string S = "keep";
  std::int64_t I = 7;
  double D = 0.5;
  std::string Lower, Upper;
  std::string Level;  // through a custom decoder that accepts only "warn"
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
  };
}

bool operator==(const record& a, const record& b) {
  return a.B == b.B && a.S == b.S && a.I == b.I && a.D == b.D && a.Lower == b.Lower && a.Upper == b.Upper &&
         a.Level == b.Level;
}

record with(std::function<void(record&)> change) {
  record r;
  change(r);
  return r;
}

TEST(Decode, Cases) {
  struct tc {
    std::string body;
    std::string err;  // empty: success
    record want;
  };
  const tc cases[] = {
      {"", "EOF", {}},
      {" \n\t\r ", "EOF", {}},
      {"{\"b\":tr", "unexpected EOF", {}},
      {"{\"b\":true", "unexpected EOF", {}},
      {"  {\"b\":true,\"s\":\"x\\u00e9\",\"i\":-3,\"d\":1e2}",
       "",
       with([](record& r) { r.B = true, r.S = "x\xc3\xa9", r.I = -3, r.D = 100; })},
      {"{\"B\":true,\"S\":\"up\"}", "", with([](record& r) { r.B = true, r.S = "up"; })},
      {"{\"Name\":\"u\",\"name\":\"l\"}", "", with([](record& r) { r.Upper = "u", r.Lower = "l"; })},
      {"{\"NAME\":\"first\"}", "", with([](record& r) { r.Lower = "first"; })},
      {"{\"zz\":{\"x\":[1,{\"y\":null}]},\"b\":true}", "", with([](record& r) { r.B = true; })},
      {"{\"s\":null,\"i\":null,\"level\":null}", "", {}},
      {"{\"i\":1,\"i\":2}", "", with([](record& r) { r.I = 2; })},
      {"{\"i\":9223372036854775807,\"d\":3}", "",
       with([](record& r) { r.I = 9223372036854775807, r.D = 3; })},
      {"null", "", {}},
      {"{\"level\":\"warn\"}", "", with([](record& r) { r.Level = "warn"; })},
      {"{\"level\":\"loud\"}", "bad level loud", {}},
      {"{\"level\":3}", "json: cannot unmarshal number into field level of type Level", {}},
      {"[1]", "json: cannot unmarshal array into value of type object", {}},
      {"\"x\"", "json: cannot unmarshal string into value of type object", {}},
      {"12", "json: cannot unmarshal number into value of type object", {}},
      {"{\"b\":\"yes\"}", "json: cannot unmarshal string into field b of type bool", {}},
      {"{\"S\":false}", "json: cannot unmarshal bool into field s of type string", {}},
      {"{\"i\":1.5}", "json: cannot unmarshal number into field i of type int64", {}},
      {"{\"i\":9223372036854775808}", "json: cannot unmarshal number into field i of type int64", {}},
      {"{\"d\":\"1\"}", "json: cannot unmarshal string into field d of type float64", {}},
      {"{\"d\":[]}", "json: cannot unmarshal array into field d of type float64", {}},
      {"{x}", "json: syntax error at offset 1", {}},
      {"\n[1,]", "json: syntax error at offset 4", {}},
      {"{\"b\":true,", "unexpected EOF", {}},
  };
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("body " + c.body + ", chunk " + std::to_string(chunk));
      chunkedBody body(c.body, chunk);
      record got;
      Err err = Decode(body, got);
      EXPECT_EQ(TextOf(err), c.err);
      if (c.err.empty()) {
        EXPECT_TRUE(got == c.want);
      }
    }
  }
}

TEST(Decode, EndOfStreamErrorsAreTheSharedValues) {
  chunkedBody empty("", 1), truncated("{", 1);
  record r;
  EXPECT_EQ(Decode(empty, r), ErrEOF);
  EXPECT_EQ(Decode(truncated, r), ErrUnexpectedEOF);
}

TEST(Decode, StopsAtTheEndOfTheFirstValue) {
  // Fed a byte at a time, the parser must not ask for anything after the closing brace.
  const std::string object = "{\"b\":true}";
  chunkedBody body(object + "{not json at all", 1);
  record r;
  EXPECT_EQ(Decode(body, r), nullptr);
  EXPECT_TRUE(r.B);
  EXPECT_EQ(body.Delivered, object.size());
}

TEST(Decode, ReaderFailureIsReturned) {
  Err broken = NewErr("connection reset");
  chunkedBody body("{\"b\":", 2, broken);
  record r;
  EXPECT_EQ(Decode(body, r), broken);
}

}  // namespace
}  // namespace kit::json
