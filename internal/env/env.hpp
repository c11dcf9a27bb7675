#pragma once
// Typed reading of environment variables. Every call looks the variable up afresh; an empty
// value and an unset variable are the same thing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"

namespace kit::env {

// Looks a variable up by name; the empty string for one that is not set.
using GetFunc = std::function<std::string(std::string_view)>;

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// A point in time together with the UTC offset it was written with.
struct Time {
  std::chrono::sys_seconds UTC{};     // whole seconds since the Unix epoch, in UTC
  std::chrono::nanoseconds Nanos{0};  // 0 … 999 999 999 within that second
  int OffsetMinutes = 0;              // east of UTC is positive
  bool operator==(const Time&) const = default;
};

// A parsed URI reference; the components are in their encoded form, empty when absent.
struct URL {
  std::string Text;
  std::string Scheme, Userinfo, Host, Port, Path, Query, Fragment;
  bool HasAuthority = false, HasQuery = false, HasFragment = false;
  bool operator==(const URL&) const = default;
};

// The error of the strict operations: the kind of failure and the variable that was read.
class Error final : public kit::error, public kit::causer {
 public:
  Error(kit::Err err, std::string key) : Err(std::move(err)), Key(std::move(key)) {}
  std::string Text() const override;
  kit::Err Cause() const override { return Err; }

  kit::Err Err;  // ErrEmptyValue or ErrUnparsableValue
  std::string Key;
};

// The two kinds of failure; compare Error::Err with them by identity.
extern const kit::Err& ErrEmptyValue;
extern const kit::Err& ErrUnparsableValue;

// The typed reader. The strict operations return the zero value with an Error on failure;
// the ...Or operations return their default on any failure.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::pair<bool, kit::Err> Bool(std::string_view key) const = 0;
  virtual bool BoolOr(std::string_view key, bool def) const = 0;
  virtual std::pair<env::Duration, kit::Err> Duration(std::string_view key) const = 0;
  virtual env::Duration DurationOr(std::string_view key, env::Duration def) const = 0;
  virtual std::pair<std::string, kit::Err> Get(std::string_view key) const = 0;
  virtual std::string GetOr(std::string_view key, std::string_view def) const = 0;
  virtual std::pair<std::int64_t, kit::Err> Int(std::string_view key) const = 0;
  virtual std::int64_t IntOr(std::string_view key, std::int64_t def) const = 0;
  virtual std::pair<env::Time, kit::Err> Time(std::string_view key) const = 0;
  virtual env::Time TimeOr(std::string_view key, const env::Time& def) const = 0;
  virtual std::pair<std::optional<env::URL>, kit::Err> URL(std::string_view key) const = 0;
  virtual std::optional<env::URL> URLOr(std::string_view key, std::optional<env::URL> def) const = 0;
};

// A reader that calls get for every lookup.
std::shared_ptr<Client> NewClient(GetFunc get);

// The shared reader over the process environment, made before main runs.
const Client& OS();

}  // namespace kit::env
