#pragma once
// The source position of a call, taken as a default argument so it names the caller's line.
// (Built on the compiler builtins rather than std::source_location, which clang 14 lacks.)

namespace kit {

struct Caller {
  const char* File = "";
  unsigned Line = 0;
  const char* Function = "";

  static constexpr Caller Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                               const char* function = __builtin_FUNCTION()) {
    return Caller{file, line, function};
  }
  constexpr const char* file_name() const { return File; }
  constexpr unsigned line() const { return Line; }
  constexpr const char* function_name() const { return Function; }
};

}  // namespace kit
