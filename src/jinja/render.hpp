// The evaluator: walks a parsed template with a context and writes text.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/ast.hpp"
#include "jinja/engine.hpp"
#include "jinja/objects.hpp"
#include "jinja/parser.hpp"

namespace zelvorn::jinja {

struct FilterEntry {
  FilterFn builtin = nullptr;
  std::function<Value(const Value&, const Args&)> user;
};

struct TestEntry {
  TestFn builtin = nullptr;
  std::function<bool(const Value&, const Args&)> user;
};

// Built-in tables, shared by every environment.
const std::unordered_map<std::string, FilterEntry>& builtin_filters();
const std::unordered_map<std::string, TestEntry>& builtin_tests();
// Global functions every template sees (range, dict, namespace, ...).
std::vector<std::pair<std::string, Value>> builtin_globals();

// A scope: the variables set in it and the scope it is nested in.
struct Frame : std::enable_shared_from_this<Frame> {
  std::shared_ptr<Frame> parent;
  std::vector<std::pair<uint32_t, Value>> vars;
  bool has_context = false;  // a template's top scope that sees the render context
  bool hides_loop = false;   // an included template's top scope: outer "loop" is not visible

  const Value* find(uint32_t id) const {
    for (auto& [k, v] : vars)
      if (k == id) return &v;
    return nullptr;
  }
  void set(uint32_t id, Value v) {
    for (auto& [k, old] : vars)
      if (k == id) {
        old = std::move(v);
        return;
      }
    vars.emplace_back(id, std::move(v));
  }
};
using FramePtr = std::shared_ptr<Frame>;

// Random access to the items of an iterable value without copying JSON data.
struct Seq {
  const Json* json = nullptr;  // a JSON array
  Value owner;                                // keeps `json` alive
  const std::vector<Value>* items = nullptr;  // a template list
  Value keep;                                 // keeps `items` alive
  std::vector<Value> own;                     // materialized items

  // The numbers of a range, made as they are reached.
  bool is_range = false;
  int64_t range_start = 0, range_step = 1;
  size_t range_count = 0;

  size_t size() const {
    if (is_range) return range_count;
    return json ? json->size() : items ? items->size() : own.size();
  }
  Value at(size_t i) const {
    if (is_range) return Value(range_start + static_cast<int64_t>(i) * range_step);
    if (json) return Value::child(owner, (*json)[i]);
    return items ? (*items)[i] : own[i];
  }
};

// The numbers range(...) stands for; throws for arguments range refuses.
struct RangeBounds {
  int64_t start = 0, stop = 0, step = 1;
  size_t count = 0;
};
RangeBounds range_bounds(const Args& a);

// A macro, or the body of a call block handed to a macro as `caller`.
class MacroObject : public Object {
 public:
  static constexpr Type kType = Type::Macro;
  MacroObject() : Object(Type::Macro) {}
  std::string repr() const override { return "<Macro '" + node->name + "'>"; }
  const MacroStmt* node = nullptr;
  FramePtr closure;
  std::shared_ptr<const ParsedTemplate> tmpl;  // keeps the syntax tree alive
};

// The loop variable of a for loop.
class LoopObject : public Object {
 public:
  static constexpr Type kType = Type::Loop;
  LoopObject() : Object(Type::Loop) {}
  std::string repr() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(length) + ">";
  }
  const Seq* seq = nullptr;
  int64_t index0 = 0;
  int64_t length = 0;
  int depth0 = 0;
  bool has_last_changed = false;
  Value last_changed;
  // For recursive loops: what calling loop(...) needs.
  const ForStmt* stmt = nullptr;
  FramePtr frame;
};

// Items of dict(...) style arguments: a mapping or pairs, then keywords.
std::vector<std::pair<Value, Value>> mapping_items(const Args& a, const char* fn);

class Renderer {
 public:
  Renderer(const Environment& env, const Json* context);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders a whole template (following "extends") into `out`.
  void render_template(const std::shared_ptr<const ParsedTemplate>& t, const FramePtr& root, std::string& out);

  // Constants and names, the most frequent leaves, are handled inline.
  Value eval(const Expr& e, Frame& f) {
    if (e.type == Expr::Type::Const) return static_cast<const ConstExpr&>(e).value;
    if (e.type == Expr::Type::Name) return lookup(static_cast<const NameExpr&>(e), f);
    return eval_node(e, f);
  }
  bool eval_test(const Expr& e, Frame& f) { return eval(e, f).truthy(); }

  // `node`, when given, supplies the attribute's precomputed details.
  Value getattr(const Value& obj, std::string_view name, const GetattrExpr* node = nullptr);
  Value getitem(const Value& obj, const Value& key);
  Value call(const Value& callee, Args& args);
  Value call_method(const Value& self, std::string_view name, const Args& args, bool& found);
  // The filter or test of that name; throws when there is none.
  const FilterEntry& filter(std::string_view name) const;
  const TestEntry& test(std::string_view name) const;
  Value apply_filter(const FilterEntry& f, const Value& input, const Args& args);
  bool apply_test(const TestEntry& t, const Value& v, const Args& args);
  Seq iterate(const Value& v);
  std::vector<Value> to_list(const Value& v);

  // Raises the error an undefined value carries.
  [[noreturn]] static void undefined_error(const Value& v);
  FramePtr new_root(bool with_context);
  // Hands the text written to `out` to `sink` in chunks as rendering goes.
  void stream(std::string& out, const std::function<void(std::string_view)>& sink) {
    sink_out_ = &out;
    sink_ = &sink;
  }

  const Environment& env() const { return env_; }

 private:
  struct Run;  // one template being rendered (for extends and blocks)

  // Argument lists for calls, reused so that their storage is allocated once.
  struct PooledArgs {
    explicit PooledArgs(Renderer& r) : r_(r), args(r.take_args()) {}
    ~PooledArgs() { r_.give_args(); }
    Renderer& r_;
    Args& args;
  };
  Args& take_args() {
    if (args_used_ == args_pool_.size()) args_pool_.emplace_back();
    return args_pool_[args_used_++];
  }
  void give_args() {
    Args& a = args_pool_[--args_used_];
    a.positional.clear();
    a.keywords.clear();
  }
  std::deque<Args> args_pool_;  // a deque: growing it keeps references valid
  size_t args_used_ = 0;

  void render_body(const Body& body, Frame& f, std::string& out);
  void render_stmt(const Stmt& s, Frame& f, std::string& out);
  void render_for(const ForStmt& s, Frame& f, std::string& out);
  // The output of `body` in a scope of its own, through `filter` when given
  // (set blocks and filter blocks).
  Value render_captured(const Body& body, const ScopeLocals& scope, const Expr* filter, Frame& f);
  void render_loop_items(const ForStmt& s, Frame& f, Seq& seq, std::string& out, int depth);
  void render_include(const IncludeStmt& s, Frame& f, std::string& out);
  void render_block(const std::string& name, size_t index, Frame& f, std::string& out, bool scoped);
  void assign(const Target& t, const Value& v, Frame& f);
  Value lookup(const NameExpr& n, Frame& f);
  Value eval_node(const Expr& e, Frame& f);
  Value eval_binary(const BinaryExpr& b, Frame& f);
  Value eval_compare(const CompareExpr& c, Frame& f);
  Value eval_call(const CallExpr& c, Frame& f);
  Value eval_filter(const FilterExpr& e, Frame& f, const Value* block_input);
  void eval_args(const CallArgs& a, Frame& f, Args& out);
  Value call_macro(const MacroObject& m, const Args& args);
  Value make_macro(const MacroStmt& s, Frame& f);
  FramePtr acquire_frame(FramePtr parent);
  void release_frame(FramePtr f);
  std::shared_ptr<const ParsedTemplate> load(const Value& name_or_list, bool ignore_missing);
  Value import_module(const std::shared_ptr<const ParsedTemplate>& t, bool with_context, Frame& f);

  const Environment& env_;
  const Json* context_;
  // Context values by name id, looked up once (undefined when absent).
  std::vector<std::optional<Value>> context_cache_;
  std::map<std::string, std::shared_ptr<const ParsedTemplate>> loaded_;
  std::vector<Run*> runs_;
  std::vector<FramePtr> captured_;  // scopes macros keep alive; cleared at the end
  const ParsedTemplate* current_ = nullptr;  // the template whose code runs
  std::string* sink_out_ = nullptr;
  const std::function<void(std::string_view)>* sink_ = nullptr;
  // Scopes and loop objects nothing refers to any more, kept for reuse.
  static constexpr size_t kPoolSize = 64;
  std::vector<FramePtr> frame_pool_;
  std::vector<std::shared_ptr<LoopObject>> loop_pool_;
  int depth_ = 0;
  int call_depth_ = 0;
};

}  // namespace zelvorn::jinja
