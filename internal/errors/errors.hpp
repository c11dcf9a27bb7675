#pragma once
// The kit's one error abstraction: an error value has a one-line text and may wrap a cause.
// Fallible operations return their result together with an Err, which is null on success.

#include <memory>
#include <string>
#include <string_view>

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

// The cause of every error that says the process could not have a resource of the system for
// now (a descriptor, memory, a thread, a process): the service is out of them, which is not
// what was asked of it, and it may have them again later.
extern const Err& ErrResources;
// Such an error: its text says what could not be had ("pipe: too many open files"), and its
// cause is ErrResources.
Err NewResourceErr(std::string text);
// Whether the error, or one it wraps, is such an error.
bool IsResourceErr(const Err& err);
// The failure of a system call: "<operation>: <reason>", such an error when the reason is one
// of running out (of descriptors, memory, threads, processes, buffer space).
Err SystemErr(std::string_view operation, int errnum);

}  // namespace kit
