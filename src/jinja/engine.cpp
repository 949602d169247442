/*
 * Ties the engine together: an environment holds filters, tests and globals, turns source text
 * into a parsed template, and the template runs that parse result through a renderer. Parsing goes
 * through parse_source, and each form of rendering ends in the private render_to, which owns the
 * cleanup after a run. The template keeps a plain pointer back to its environment, so lookups
 * during rendering see that object and not a copy.
 */
#include "jinja/engine.hpp"

#include "jinja/parser.hpp"
#include "jinja/render.hpp"

namespace zelvorn::jinja {

Environment::Environment() {
  // Built-in globals share the map and the interned ids that add_global uses, so adding a global
  // of the same name replaces the built-in one. Built-in filters and tests stay in tables of their
  // own and are only shadowed.
  for (auto& [name, value] : builtin_globals()) globals_[intern(name)] = std::move(value);
}

Environment::~Environment() = default;

namespace {

// An entry the caller added, else a built-in one, else null.
template <class Entry>
const Entry* find_entry(const std::unordered_map<std::string, std::unique_ptr<Entry>>& added,
                        const std::unordered_map<std::string, Entry>& builtin, const std::string& name) {
  auto it = added.find(name);
  if (it != added.end()) return it->second.get();
  auto b = builtin.find(name);
  return b == builtin.end() ? nullptr : &b->second;
}

}  // namespace

const FilterEntry* Environment::find_filter(const std::string& name) const {
  return find_entry(filters_, builtin_filters(), name);
}

const TestEntry* Environment::find_test(const std::string& name) const {
  return find_entry(tests_, builtin_tests(), name);
}

const Value* Environment::find_global(uint32_t id) const {
  auto it = globals_.find(id);
  return it == globals_.end() ? nullptr : &it->second;
}

void Environment::add_filter(const std::string& name, std::function<Value(const Value&, const Args&)> fn) {
  auto e = std::make_unique<FilterEntry>();
  e->user = std::move(fn);
  // Assigning to a name already present destroys the former entry, so a pointer find_filter gave
  // for it must not be kept across this call. Pointers to other added entries survive, since each
  // sits in its own allocation.
  filters_[name] = std::move(e);
}

void Environment::add_test(const std::string& name, std::function<bool(const Value&, const Args&)> fn) {
  auto e = std::make_unique<TestEntry>();
  e->user = std::move(fn);
  tests_[name] = std::move(e);
}

void Environment::add_global(const std::string& name, Value value) { globals_[intern(name)] = std::move(value); }

std::shared_ptr<const ParsedTemplate> Environment::parse_source(const std::string& source,
                                                                const std::string& name) const {
  // The three flags are read afresh on each parse, so they must be set before parsing.
  LexOptions lex{trim_blocks, lstrip_blocks, keep_trailing_newline};
  FilterResolver resolver{[this](const std::string& n) { return find_filter(n); },
                          [this](const std::string& n) { return find_test(n); }};
  return parse_template(source, lex, name, resolver);
}

Template Environment::parse(const std::string& source, const std::string& name) const {
  return Template(this, parse_source(source, name));
}

Template Environment::get_template(const std::string& name) const {
  if (!loader) throw TemplateError("no loader for this environment specified");
  auto src = loader(name);
  if (!src) throw TemplateError("template not found: " + name);
  return parse(*src, name);
}

std::string Environment::render(const std::string& source, const Json& context, const std::string& name) const {
  return parse(source, name).render(context);
}

const std::string& Template::name() const { return parsed_->name; }

void Template::render(const Json& context, const std::function<void(std::string_view)>& sink) const {
  // Text is handed over in chunks of 64 KiB; room for one chunk and the
  // statement that fills it spares the buffer its doublings.
  std::string buffer;
  buffer.reserve(96 * 1024);
  render_to(buffer, context, &sink);
  // Hands over what is left after the last full chunk, and makes no call when nothing is left.
  if (!buffer.empty()) sink(buffer);
}

void Template::render_to(std::string& out, const Json& context) const { render_to(out, context, nullptr); }

void Template::render_to(std::string& out, const Json& context,
                         const std::function<void(std::string_view)>* sink) const {
  Renderer r(*env_, &context);
  if (sink) r.stream(out, *sink);
  auto root = r.new_root(true);
  try {
    r.render_template(parsed_, root, out);
  } catch (TemplateError& e) {
    // The scope cycles have to be broken on this path too, because the throw below skips the
    // clearing at the end.
    root->vars.clear();
    e.locate(parsed_->name, 0);
    throw;
  }
  // Macros refer to the scopes they were defined in; break those cycles.
  root->vars.clear();
}

std::string Template::render(const Json& context) const {
  std::string out;
  render_to(out, context);
  return out;
}

std::string render(const std::string& source, const Json& context) {
  // The environment lives only for this call, which is enough because the result is a string of
  // its own.
  Environment env;
  return env.render(source, context);
}

}  // namespace zelvorn::jinja
