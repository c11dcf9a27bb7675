/*
 * Creates plain and shared error values and reads the text or cause of an existing one, treating
 * null as no error.
 */
#include "internal/errors/errors.hpp"

#include <cctype>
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

}  // namespace kit
