// Splits template source into text and tag tokens.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn::jinja {

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

enum class Tok : uint8_t {
  Data,
  VariableBegin,
  VariableEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  Operator,
  Eof,
};

struct Token {
  Tok type;
  int line;
  std::string text;  // data, name, decoded string, or operator spelling
  int64_t int_value = 0;
  double float_value = 0;

  bool is_op(std::string_view op) const { return type == Tok::Operator && text == op; }
  bool is_name(std::string_view n) const { return type == Tok::Name && text == n; }
};

// Tokens of `source`, produced as the parser asks for them; throws
// TemplateError (with `name` and the line) on malformed input.
class TokenStream {
 public:
  TokenStream(std::string_view source, const LexOptions& options, const std::string& name);
  ~TokenStream();
  // The k-th token ahead (0 = current); the end-of-template token repeats.
  const Token& peek(size_t k = 0);
  Token take();

 private:
  class Lexer;
  std::unique_ptr<Lexer> lexer_;
};

// Human-readable description of a token for error messages.
std::string describe(const Token& t);

}  // namespace zelvorn::jinja
