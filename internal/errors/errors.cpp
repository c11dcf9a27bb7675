#include "internal/errors/errors.hpp"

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
  auto* c = dynamic_cast<const causer*>(err.get());
  return c ? c->Cause() : nullptr;
}

std::string TextOf(const Err& err) { return err ? err->Text() : std::string(); }

}  // namespace kit

namespace kit {

const Err ErrEOF = NewErr("EOF");
const Err ErrUnexpectedEOF = NewErr("unexpected EOF");

}  // namespace kit
