#include "internal/json/decode.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "internal/json/fold_table.hpp"
#include "internal/json/json.hpp"

namespace kit::json {

namespace {

enum class Token { BeginObject, EndObject, BeginArray, EndArray, String, Number, True, False, Null };

Kind kindOf(Token t) {
  switch (t) {
    case Token::BeginObject:
    case Token::EndObject: return Kind::Object;
    case Token::BeginArray:
    case Token::EndArray: return Kind::Array;
    case Token::String: return Kind::String;
    case Token::Number: return Kind::Number;
    case Token::True:
    case Token::False: return Kind::Bool;
    case Token::Null: return Kind::Null;
  }
  return Kind::Null;
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Err fieldMismatch(Kind k, std::string_view field, std::string_view type) {
  return NewErr("json: cannot unmarshal " + std::string(kindName(k)) + " into field " + std::string(field) +
                " of type " + std::string(type));
}

Err syntaxError(std::size_t offset) { return NewErr("json: syntax error at offset " + std::to_string(offset)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An ASCII byte that stands for itself inside a string.
bool copiedAsIs(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char32_t replacementChar = 0xFFFD;

// Whether a number literal that a double cannot hold is too large for one rather than too
// small: its first significant digit stands at a positive power of ten.
bool tooLargeForDouble(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  long long power = 0;  // the power of ten just above the first significant digit
  bool significant = false;
  for (; i < literal.size() && isDigit(literal[i]); ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++power;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && isDigit(literal[i]); ++i) {
      if (significant) continue;
      significant = literal[i] != '0';
      if (!significant) --power;
    }
  }
  long long exponent = 0;
  if (i < literal.size()) {  // the exponent: [eE][+-]?digits, capped far beyond any double
    bool negative = literal[++i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return power + exponent > 0;
}

// A number literal as a double, or false when it is too large for one. One too small for a
// double reads as zero.
bool toDouble(std::string_view literal, double& out) {
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (ec == std::errc::result_out_of_range) {
    if (tooLargeForDouble(literal)) return false;
    out = literal.starts_with('-') ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && end == literal.data() + literal.size();
}

// Reads the first JSON value at the front of a text token by token, checking its grammar on
// the way. Open objects and arrays live on an explicit stack rather than in recursion, so a
// document nested ten thousand deep costs ten thousand bytes, not a stack frame a level.
class scanner {
 public:
  explicit scanner(std::string_view in) : in_(in) {}

  // The next token. Called again after the value has ended, it asserts.
  Err Next(Token& t) {
    assert(state_ != expect::done);
    skipSpace();
    if (state_ == expect::commaOrEnd) {
      if (atEnd()) return ErrUnexpectedEOF;
      char close = open_.back() == '{' ? '}' : ']';
      if (in_[pos_] == close) {
        ++pos_;
        return end(t);
      }
      if (in_[pos_] != ',') return syntaxError(pos_);
      ++pos_;
      state_ = open_.back() == '{' ? expect::key : expect::value;
      skipSpace();
    } else if (state_ == expect::colon) {
      if (atEnd()) return ErrUnexpectedEOF;
      if (in_[pos_] != ':') return syntaxError(pos_);
      ++pos_;
      state_ = expect::value;
      skipSpace();
    }
    if (atEnd()) return started_ ? ErrUnexpectedEOF : ErrEOF;
    started_ = true;
    char c = in_[pos_];
    if (state_ == expect::key || state_ == expect::keyOrEnd) {
      if (c == '}' && state_ == expect::keyOrEnd) {
        ++pos_;
        return end(t);
      }
      if (c != '"') return syntaxError(pos_);
      t = Token::String;
      state_ = expect::colon;
      return scanString();
    }
    if (c == ']' && state_ == expect::valueOrEnd) {
      ++pos_;
      return end(t);
    }
    return scanValue(t);
  }

  // A string token's decoded bytes or a number's literal, until the next call of Next.
  std::string_view Text() const { return text_; }
  // How many objects and arrays are open.
  std::size_t Depth() const { return open_.size(); }

 private:
  enum class expect { value, valueOrEnd, key, keyOrEnd, colon, commaOrEnd, done };

  bool atEnd() const { return pos_ == in_.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }

  // After a complete value: the enclosing container's separator, or the end of the document.
  void afterValue() { state_ = open_.empty() ? expect::done : expect::commaOrEnd; }

  Err end(Token& t) {
    t = open_.back() == '{' ? Token::EndObject : Token::EndArray;
    open_.pop_back();
    afterValue();
    return nullptr;
  }

  Err begin(Token& t, char bracket) {
    if (open_.size() == MaxDepth) {
      return NewErr("json: exceeded max depth of " + std::to_string(MaxDepth) + " at offset " + std::to_string(pos_));
    }
    open_.push_back(bracket);
    ++pos_;
    t = bracket == '{' ? Token::BeginObject : Token::BeginArray;
    state_ = bracket == '{' ? expect::keyOrEnd : expect::valueOrEnd;
    return nullptr;
  }

  Err scanValue(Token& t) {
    char c = in_[pos_];
    if (c == '{' || c == '[') return begin(t, c);
    Err err;
    if (c == '"') {
      t = Token::String;
      err = scanString();
    } else if (c == '-' || isDigit(c)) {
      t = Token::Number;
      err = scanNumber();
    } else if (c == 't') {
      t = Token::True;
      err = scanWord("true");
    } else if (c == 'f') {
      t = Token::False;
      err = scanWord("false");
    } else if (c == 'n') {
      t = Token::Null;
      err = scanWord("null");
    } else {
      return syntaxError(pos_);
    }
    if (!err) afterValue();
    return err;
  }

  Err scanWord(std::string_view word) {
    std::size_t start = pos_;
    for (char want : word) {
      if (atEnd()) return ErrUnexpectedEOF;
      if (in_[pos_] != want) return syntaxError(pos_);
      ++pos_;
    }
    text_ = in_.substr(start, word.size());
    return nullptr;
  }

  // Digits at the position, at least one.
  Err scanDigits() {
    if (atEnd()) return ErrUnexpectedEOF;
    if (!isDigit(in_[pos_])) return syntaxError(pos_);
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    return nullptr;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  Err scanNumber() {
    std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (!atEnd() && in_[pos_] == '0') {
      ++pos_;
    } else if (Err err = scanDigits()) {
      return err;
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (Err err = scanDigits()) return err;
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (Err err = scanDigits()) return err;
    }
    text_ = in_.substr(start, pos_ - start);
    return nullptr;
  }

  // Four hex digits at the position as a UTF-16 code unit.
  Err scanHex4(char32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return ErrUnexpectedEOF;
      int v = hexValue(in_[pos_]);
      if (v < 0) return syntaxError(pos_);
      unit = unit << 4 | char32_t(v);
      ++pos_;
    }
    return nullptr;
  }

  // The escaped character after "\u", pairing a leading surrogate with a trailing one that
  // follows at once; a surrogate left without its partner reads as U+FFFD.
  Err scanUnicodeEscape(char32_t& r) {
    if (Err err = scanHex4(r)) return err;
    if (r >= 0xDC00 && r <= 0xDFFF) r = replacementChar;
    if (r < 0xD800 || r > 0xDBFF) return nullptr;
    std::size_t after = pos_;
    char32_t low = 0;
    if (in_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      if (!scanHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        return nullptr;
      }
    }
    pos_ = after;  // whatever follows is read on its own
    r = replacementChar;
    return nullptr;
  }

  Err scanEscape() {
    if (atEnd()) return ErrUnexpectedEOF;
    char c = in_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/': scratch_ += c; return nullptr;
      case 'b': scratch_ += '\b'; return nullptr;
      case 'f': scratch_ += '\f'; return nullptr;
      case 'n': scratch_ += '\n'; return nullptr;
      case 'r': scratch_ += '\r'; return nullptr;
      case 't': scratch_ += '\t'; return nullptr;
      case 'u': {
        char32_t r = 0;
        if (Err err = scanUnicodeEscape(r)) return err;
        AppendRune(scratch_, r);
        return nullptr;
      }
      default: return syntaxError(pos_ - 1);
    }
  }

  // The string that starts at the position, decoded into scratch_.
  Err scanString() {
    ++pos_;  // the opening quote
    scratch_.clear();
    for (;;) {
      std::size_t run = pos_;
      while (!atEnd() && copiedAsIs(in_[pos_])) ++pos_;
      scratch_.append(in_.data() + run, pos_ - run);
      if (atEnd()) return ErrUnexpectedEOF;
      unsigned char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        text_ = scratch_;
        return nullptr;
      }
      if (c == '\\') {
        ++pos_;
        if (Err err = scanEscape()) return err;
      } else if (c < 0x20) {
        return syntaxError(pos_);
      } else if (std::size_t n = UTF8SequenceLength(in_.substr(pos_))) {
        scratch_.append(in_.data() + pos_, n);
        pos_ += n;
      } else {
        AppendRune(scratch_, replacementChar);
        ++pos_;
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool started_ = false;  // a byte of the value has been read
  expect state_ = expect::value;
  std::string open_;  // one bracket per open object or array
  std::string scratch_;
  std::string_view text_;
};

// Reads the rest of a value whose first token was t, so that the next token follows it.
Err skipRest(scanner& s, Token t) {
  if (t != Token::BeginObject && t != Token::BeginArray) return nullptr;
  const std::size_t outer = s.Depth() - 1;
  while (s.Depth() > outer) {
    if (Err err = s.Next(t)) return err;
  }
  return nullptr;
}

// Whether two names are the same under simple case folding, as "ſtatus" and "Status" are. A byte
// outside well-formed UTF-8 matches only itself.
bool equalFold(std::string_view a, std::string_view b) {
  constexpr char32_t strayByte = 0x110000;  // above every character
  while (!a.empty() && !b.empty()) {
    char32_t ra = strayByte + (unsigned char)a[0], rb = strayByte + (unsigned char)b[0];
    std::size_t na = std::max<std::size_t>(DecodeRune(a, ra), 1), nb = std::max<std::size_t>(DecodeRune(b, rb), 1);
    if (SimpleFold(ra) != SimpleFold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

// The fields' exact name first, else the first one that matches without regard to case.
const Field* findField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.Name == name) return &f;
  }
  for (const auto& f : fields) {
    if (equalFold(f.Name, name)) return &f;
  }
  return nullptr;
}

// Stores a member value, seen as its first token and that token's text, into its field.
struct assign {
  Token t;
  std::string_view text;
  std::string_view name;

  Err operator()(bool* p) const {
    if (t != Token::True && t != Token::False) return fieldMismatch(kindOf(t), name, "bool");
    *p = t == Token::True;
    return nullptr;
  }
  Err operator()(std::string* p) const {
    if (t != Token::String) return fieldMismatch(kindOf(t), name, "string");
    p->assign(text);
    return nullptr;
  }
  Err operator()(std::int64_t* p) const {
    // A literal with a fraction or an exponent is no integer, whatever its value.
    if (t != Token::Number || text.find_first_of(".eE") != std::string_view::npos) {
      return fieldMismatch(kindOf(t), name, "int64");
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return fieldMismatch(kindOf(t), name, "int64");
    *p = v;
    return nullptr;
  }
  Err operator()(double* p) const {
    double v = 0;
    if (t != Token::Number || !toDouble(text, v)) return fieldMismatch(kindOf(t), name, "float64");
    *p = v;
    return nullptr;
  }
  Err operator()(const Decoder& d) const {
    bool scalar = t != Token::BeginObject && t != Token::BeginArray;
    return d(Value(kindOf(t), scalar ? text : std::string_view(), name));
  }
  // Reached only for a value that is not an object.
  Err operator()(const Fields&) const { return fieldMismatch(kindOf(t), name, "object"); }
  // Reached only for a value that is not an array.
  Err operator()(const Each&) const { return fieldMismatch(kindOf(t), name, "array"); }
};

Err decodeMembers(scanner& s, const Fields& fields, Err& mismatch);

// Reads the elements of an array whose opening bracket was just read, each object into the
// fields the target gives for it; an element of another kind is a mismatch.
Err decodeElements(scanner& s, const Each& each, std::string_view name, Err& mismatch) {
  Token t;
  for (;;) {
    if (Err err = s.Next(t)) return err;
    if (t == Token::EndArray) return nullptr;
    if (!mismatch && t == Token::BeginObject) {
      if (Err err = decodeMembers(s, each.Element(), mismatch)) return err;
      continue;
    }
    if (!mismatch) mismatch = fieldMismatch(kindOf(t), name, "object");
    if (Err err = skipRest(s, t)) return err;
  }
}

// Reads the members of an object whose opening brace was just read, storing each value into its
// field, until one does not fit: that is kept in mismatch, and the rest is only checked. Nested
// fields recurse, as deep as the tables nest, never deeper than the caller's tables allow.
Err decodeMembers(scanner& s, const Fields& fields, Err& mismatch) {
  Token t;
  for (;;) {
    if (Err err = s.Next(t)) return err;
    if (t == Token::EndObject) return nullptr;
    const Field* f = mismatch ? nullptr : findField(fields, s.Text());
    if (Err err = s.Next(t)) return err;
    if (f && t != Token::Null) {
      const Fields* nested = std::get_if<Fields>(&f->Target);
      if (nested && t == Token::BeginObject) {
        if (Err err = decodeMembers(s, *nested, mismatch)) return err;
        continue;
      }
      const Each* each = std::get_if<Each>(&f->Target);
      if (each && t == Token::BeginArray) {
        if (Err err = decodeElements(s, *each, f->Name, mismatch)) return err;
        continue;
      }
      mismatch = std::visit(assign{t, s.Text(), f->Name}, f->Target);
    }
    if (Err err = skipRest(s, t)) return err;
  }
}

}  // namespace

void AppendFolded(std::string& out, std::string_view s) {
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t n = (unsigned char)s[0] < 0x80 ? 0 : DecodeRune(s, r);
    if (n == 0) {
      const char c = s[0];
      out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
      n = 1;
    } else {
      AppendRune(out, SimpleFold(r));
    }
    s.remove_prefix(n);
  }
}

double Value::Number() const {
  double v = 0;
  return kind_ == Kind::Number && toDouble(text_, v) ? v : 0;
}

Err Value::Mismatch(std::string_view type) const { return fieldMismatch(kind_, field_, type); }

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  auto at = std::lower_bound(kFoldTable.begin(), kFoldTable.end(), c,
                             [](const std::pair<char32_t, char32_t>& e, char32_t v) { return e.first < v; });
  return at != kFoldTable.end() && at->first == c ? at->second : c;
}

Err DecodeFields(std::string_view text, const Fields& fields) {
  scanner s(text);
  Token t;
  if (Err err = s.Next(t)) return err;
  // The first value that does not fit its field. It is reported only once the whole value has
  // proved well-formed, and nothing is stored after it.
  Err mismatch;
  if (t == Token::BeginObject) {
    if (Err err = decodeMembers(s, fields, mismatch)) return err;
  } else if (t != Token::Null) {
    mismatch = NewErr("json: cannot unmarshal " + std::string(kindName(kindOf(t))) + " into value of type object");
    if (Err err = skipRest(s, t)) return err;
  }
  return mismatch;
}

}  // namespace kit::json
