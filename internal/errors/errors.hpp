#pragma once
// The kit's one error abstraction: an error value has a one-line text and may wrap a cause.
// Fallible operations return their result together with an Err, which is null on success.

#include <memory>
#include <string>

namespace kit {

class error {
 public:
  virtual ~error() = default;
  virtual std::string Text() const = 0;
};

using Err = std::shared_ptr<const error>;

// Offered by error values that wrap another one.
class causer {
 public:
  virtual ~causer() = default;
  virtual Err Cause() const = 0;
};

// A plain error value with a fixed text and no cause.
Err NewErr(std::string text);

// The cause an error wraps, or null when it wraps none or offers no Cause.
Err CauseOf(const Err& err);

// The text of an error, or the empty string for none.
std::string TextOf(const Err& err);

// The system's reason for an errno value in lower case, as error texts show it:
// "no such file or directory", "permission denied".
std::string ErrnoText(int errnum);

// A shared error value that is never destroyed, for the kit's named errors: a thread still
// running while the process exits may compare with or copy it without touching freed memory.
const Err& NewSharedErr(std::string text);

// The end of a stream, and a stream that ended inside something it was expected to hold.
extern const Err& ErrEOF;
extern const Err& ErrUnexpectedEOF;

}  // namespace kit
