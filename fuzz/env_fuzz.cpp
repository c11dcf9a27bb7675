// The environment reader's parsers on arbitrary values: every value goes through Bool,
// Duration, Int, Time and URL. Besides crashes this checks the error contract (the empty value
// and the unparsable one, wrapped with the key), that the ...Or forms agree with the strict
// ones, and that Int accepts exactly the decimal numbers that fit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/env/env.hpp"

namespace {

constexpr std::string_view key = "FUZZ_VALUE";

void fail(const char* what) {
  std::fprintf(stderr, "env: %s\n", what);
  std::abort();
}

// A failed lookup must be an env::Error with the right kind and the key.
void checkErr(const kit::Err& err, bool emptyValue) {
  auto* e = dynamic_cast<const kit::env::Error*>(err.get());
  if (!e) fail("error is not an env::Error");
  if (e->Key != key) fail("error carries the wrong key");
  if (e->Err != (emptyValue ? kit::env::ErrEmptyValue : kit::env::ErrUnparsableValue)) fail("error of the wrong kind");
}

// Whether s is [+-]digits with a value inside the 64-bit signed range.
bool fitsInt64(std::string_view s, std::int64_t& value) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    if (v > (unsigned __int128)1 << 64) v = (unsigned __int128)1 << 64;  // saturate, already too big
  }
  unsigned __int128 limit = neg ? ((unsigned __int128)1 << 63) : (((unsigned __int128)1 << 63) - 1);
  if (v > limit) return false;
  value = neg ? std::int64_t(-(__int128)v) : std::int64_t(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  auto client = kit::env::NewClient([&value](std::string_view k) { return k == key ? value : std::string(); });
  const bool empty = value.empty();

  auto [b, berr] = client->Bool(key);
  if (berr) checkErr(berr, empty);
  if (client->BoolOr(key, !b) != (berr ? !b : b)) fail("BoolOr disagrees with Bool");

  auto [d, derr] = client->Duration(key);
  if (derr) checkErr(derr, empty);
  const kit::env::Duration ddef{12345};
  if (client->DurationOr(key, ddef) != (derr ? ddef : d)) fail("DurationOr disagrees with Duration");

  auto [i, ierr] = client->Int(key);
  if (ierr) checkErr(ierr, empty);
  std::int64_t want = 0;
  bool fits = fitsInt64(value, want);
  if (fits == bool(ierr)) fail(fits ? "Int refused a number that fits" : "Int accepted a value that is no int64");
  if (fits && i != want) fail("Int gave the wrong value");
  if (client->IntOr(key, 7) != (ierr ? 7 : i)) fail("IntOr disagrees with Int");

  auto [t, terr] = client->Time(key);
  if (terr) checkErr(terr, empty);
  if (!terr && (t.Nanos.count() < 0 || t.Nanos.count() > 999'999'999)) fail("Time with nanoseconds out of range");
  const kit::env::Time tdef{};
  if (client->TimeOr(key, tdef) != (terr ? tdef : t)) fail("TimeOr disagrees with Time");

  auto [u, uerr] = client->URL(key);
  if (uerr) checkErr(uerr, empty);
  if (!uerr && (!u || u->Text != value)) fail("URL does not keep the text it parsed");
  if (client->URLOr(key, std::nullopt) != (uerr ? std::nullopt : u)) fail("URLOr disagrees with URL");
  return 0;
}
