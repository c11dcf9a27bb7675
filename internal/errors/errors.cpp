#include "internal/errors/errors.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kit {

namespace {

class textError final : public error {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class causedError final : public error, public causer {
 public:
  causedError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Err Cause() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

}  // namespace

Err NewErr(std::string text) { return std::make_shared<textError>(std::move(text)); }

Err CauseOf(const Err& err) {
  // Casts sideways from error to the unrelated base causer; a null err yields null.
  auto* c = dynamic_cast<const causer*>(err.get());
  return c ? c->Cause() : nullptr;
}

std::string TextOf(const Err& err) { return err ? err->Text() : std::string(); }

std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);  // unlike strerror, safe on any thread
  if (!desc) return "errno " + std::to_string(errnum);
  std::string text(desc);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const Err& NewSharedErr(std::string text) { return *new Err(NewErr(std::move(text))); }

const Err& ErrEOF = NewSharedErr("EOF");
const Err& ErrUnexpectedEOF = NewSharedErr("unexpected EOF");
const Err& ErrResources = NewSharedErr("out of resources");

Err NewResourceErr(std::string text) { return std::make_shared<causedError>(std::move(text), ErrResources); }

Err SystemErr(std::string_view operation, int errnum) {
  std::string text = std::string(operation) + ": " + ErrnoText(errnum);
  switch (errnum) {
    case EMFILE: case ENFILE: case ENOMEM: case EAGAIN: case ENOSPC: case ENOBUFS:
      return NewResourceErr(std::move(text));
    default:
      return NewErr(std::move(text));
  }
}

bool IsResourceErr(const Err& err) {
  for (Err e = err; e; e = CauseOf(e))
    if (e == ErrResources) return true;
  return false;
}

}  // namespace kit
