// Builds the syntax tree from tokens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jinja/ast.hpp"
#include "jinja/lexer.hpp"

namespace zelvorn::jinja {

struct ParsedTemplate : std::enable_shared_from_this<ParsedTemplate> {
  std::string name;
  Body body;
  ScopeLocals scope;  // of the template's top level
  std::vector<const BlockStmt*> blocks;
  bool extends = false;
};

struct FilterResolver {
  std::function<const FilterEntry*(const std::string&)> filter;
  std::function<const TestEntry*(const std::string&)> test;
};

// Deepest nesting of blocks and expressions a template may use.
constexpr int kMaxParseDepth = 256;

// Parses `source`; throws TemplateError with `name` and the line.
std::shared_ptr<ParsedTemplate> parse_template(std::string_view source, const LexOptions& options,
                                               const std::string& name, const FilterResolver& resolver);

}  // namespace zelvorn::jinja
