// Template engine with Jinja2 syntax over JSON data.
//
//   zelvorn::jinja::Environment env;
//   env.add_filter("shout", [](const Value& v, const Args&) { return Value(v.str() + "!"); });
//   std::string text = env.render("Hello {{ name|shout }}", {{"name", "world"}});
//
// Defaults: nothing is escaped, one trailing newline of a template is
// dropped, an undefined variable prints as empty text and is false in tests,
// while using an attribute of an undefined value is an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "jinja/error.hpp"
#include "jinja/value.hpp"

namespace zelvorn::jinja {

struct ParsedTemplate;
struct FilterEntry;
struct TestEntry;
class Environment;

// A parsed template; render it as often as needed. It refers to the
// environment that parsed it, which must outlive it.
class Template {
 public:
  std::string render(const Json& context) const;
  void render_to(std::string& out, const Json& context) const;
  // Renders piece by piece: `sink` receives the output, in order, in chunks
  // (useful for large outputs; a failure may come after some chunks).
  void render(const Json& context, const std::function<void(std::string_view)>& sink) const;
  const std::string& name() const;

 private:
  friend class Environment;
  Template(const Environment* env, std::shared_ptr<const ParsedTemplate> parsed)
      : env_(env), parsed_(std::move(parsed)) {}
  void render_to(std::string& out, const Json& context, const std::function<void(std::string_view)>* sink) const;
  const Environment* env_;
  std::shared_ptr<const ParsedTemplate> parsed_;
};

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  bool trim_blocks = false;            // drop the first newline after a block tag
  bool lstrip_blocks = false;          // strip spaces and tabs before a block tag on its line
  bool keep_trailing_newline = false;  // keep the template's final newline
  // Source of templates named by include, import and extends; nullopt when
  // there is no such template.
  std::function<std::optional<std::string>(const std::string&)> loader;

  Template parse(const std::string& source, const std::string& name = "<template>") const;
  std::string render(const std::string& source, const Json& context, const std::string& name = "<template>") const;
  // Parses the template the loader gives for `name`.
  Template get_template(const std::string& name) const;

  void add_filter(const std::string& name, std::function<Value(const Value&, const Args&)> fn);
  void add_test(const std::string& name, std::function<bool(const Value&, const Args&)> fn);
  // A variable every template sees unless the context has one of that name.
  void add_global(const std::string& name, Value value);

  // Internal: lookups used by the parser and the evaluator.
  const FilterEntry* find_filter(const std::string& name) const;
  const TestEntry* find_test(const std::string& name) const;
  const Value* find_global(uint32_t id) const;
  std::shared_ptr<const ParsedTemplate> parse_source(const std::string& source, const std::string& name) const;

 private:
  std::unordered_map<std::string, std::unique_ptr<FilterEntry>> filters_;
  std::unordered_map<std::string, std::unique_ptr<TestEntry>> tests_;
  std::unordered_map<uint32_t, Value> globals_;
};

// Renders with a default environment.
std::string render(const std::string& source, const Json& context);

}  // namespace zelvorn::jinja
