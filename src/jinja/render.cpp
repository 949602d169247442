/*
 * Renders a parsed template by walking its statements and expressions and appending the text to a
 * string. `render_template` opens a run, `render_body` steps through statements, and `render_stmt`
 * passes expressions to `eval_node`, which yields `Value`s. Names live in `Frame`s linked by
 * `parent`; a lookup walks outwards through them and ends at the environment's globals.
 * Inheritance, macros and loops share `runs_`, `current_` and the depth counters, so a step that
 * changes one of these must put it back when it ends, also when it throws. Frames and loop objects
 * return to pools once nothing else refers to them.
 */
#include "jinja/render.hpp"

#include <cmath>
#include <limits>

#include "jinja/format.hpp"
#include "jinja/pystr.hpp"

namespace zelvorn::jinja {

namespace {

// Nested evaluation steps (expressions and statements) and nested calls
// (macros, includes, recursive loops) allowed before rendering fails.
constexpr int kMaxEvalDepth = 3000;
constexpr int kMaxCallDepth = 200;

// Interned once, so that scope code compares integers instead of strings. `lookup` tests `n.id ==
// kLoopId`, which holds only as long as names in expressions get their ids from the same `intern`.
const uint32_t kLoopId = intern("loop");
const uint32_t kCallerId = intern("caller");
const uint32_t kVarargsId = intern("varargs");
const uint32_t kKwargsId = intern("kwargs");
const uint32_t kSuperId = intern("super");

// Takes back the increment itself: the `DepthGuard` constructor that calls this has not finished,
// so its destructor will not run. Without the decrement each depth failure would leave the counter
// one too high.
[[noreturn, gnu::noinline, gnu::cold]] void too_deep(int& d, const char* what) {
  --d;
  throw TemplateError(what);
}

// Counts one level of nesting for as long as the guard lives. With a limit of 200, the 200th
// nested guard passes and the 201st raises the counter to 201 and throws. The counter is held by
// reference, so it must outlive the guard.
struct DepthGuard {
  [[gnu::always_inline]] DepthGuard(int& d, int limit, const char* what) : d_(d) {
    if (++d_ > limit) [[unlikely]]
      too_deep(d_, what);
  }
  ~DepthGuard() { --d_; }
  int& d_;
};

// The namespace a template import produces.
class ModuleObject : public CustomObject {
 public:
  std::string str() const override { return body; }
  // A linear search over the exported names. A name that was not exported gives an undefined value
  // with a hint rather than an exception, so the failure appears only when the value is used in a
  // way that needs it.
  Value attribute(std::string_view name) const override {
    for (auto& [k, v] : attrs)
      if (k == name) return v;
    return Value::undefined("'jinja2.environment.TemplateModule object' has no attribute '" + std::string(name) + "'");
  }
  std::string name, body;
  std::vector<std::pair<std::string, Value>> attrs;
};

// C++ division truncates towards zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -7 and 2 give -3 with remainder -1, hence -4. The caller must rule out b
// == 0 and the smallest integer divided by -1, both undefined for `/`.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Gives the remainder the sign of the divisor, to match `floor_div`: -7 and 3 give -1 in C++, then
// -1 + 3 = 2; 7 and -3 give 1, then -2. The caller must exclude b == 0 and b == -1, the latter
// because the smallest integer % -1 is undefined.
int64_t py_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// The float counterpart of `py_mod`: -0.5 modulo 2.0 gives -0.5 from `fmod`, then 1.5. A zero
// remainder also takes the sign of the divisor, so 4.0 modulo -2.0 is -0.0.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    m = std::copysign(0.0, b);
  }
  return m;
}

// Must never return: the operator cases in `eval_binary` end with this call and have no `break`,
// so control would otherwise run on into the next operator.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw TemplateError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                      b.type_name() + "'");
}

// Integers here are 64 bits wide and do not grow as Python's do, so a result that does not fit
// ends the rendering with an error instead of wrapping round.
int64_t checked(bool overflow, int64_t v) {
  if (overflow) throw TemplateError("integer result is too large");
  return v;
}

int64_t add_int(int64_t a, int64_t b) {
  int64_t r;
  // The builtin stores the wrapped result in r and returns whether it overflowed, so no undefined
  // signed overflow takes place. `sub_int` and `mul_int` work the same way.
  bool o = __builtin_add_overflow(a, b, &r);
  return checked(o, r);
}
int64_t sub_int(int64_t a, int64_t b) {
  int64_t r;
  bool o = __builtin_sub_overflow(a, b, &r);
  return checked(o, r);
}
int64_t mul_int(int64_t a, int64_t b) {
  int64_t r;
  bool o = __builtin_mul_overflow(a, b, &r);
  return checked(o, r);
}

// Python slice bounds for a sequence of length n.
void slice_indices(int64_t n, const Value* start, const Value* stop, const Value* step, int64_t& b, int64_t& e,
                   int64_t& st) {
  // A null pointer and a none value both count as "not given"; the flag keeps that apart from a
  // given 0. Booleans pass as 0 and 1.
  auto as_index = [](const Value* v, bool& given) -> int64_t {
    given = v && !v->is_none();
    if (!given) return 0;
    if (!v->is_int() && !v->is_bool())
      throw TemplateError("slice indices must be integers or None or have an __index__ method");
    return v->as_int();
  };
  bool has_step, has_b, has_e;
  st = as_index(step, has_step);
  if (!has_step) st = 1;
  if (st == 0) throw TemplateError("slice step cannot be zero");
  // Start and stop are read only after the step has been checked, and they are clamped below
  // because the limits depend on the sign of the step.
  int64_t sb = as_index(start, has_b), se = as_index(stop, has_e);
  // Clamps one given bound. Negative values count from the end; what is still out of range is
  // moved to the nearest place where the loop can start or stop. With n = 5 and step 1, -2 becomes
  // 3, -9 becomes 0 and 9 becomes 5; with step -1, -9 becomes -1 and 9 becomes 4.
  auto adjust = [&](int64_t v, bool given, int64_t dflt) {
    if (!given) return dflt;
    if (v < 0) {
      v += n;
      if (v < 0) v = st < 0 ? -1 : 0;
    } else if (v >= n) {
      v = st < 0 ? n - 1 : n;
    }
    return v;
  };
  b = adjust(sb, has_b, st < 0 ? n - 1 : 0);
  // The default stop of a backward slice is -1, meaning just before the first item, and must not
  // pass through the negative adjustment, which would make it n - 1. For n = 5 and step -1 without
  // bounds, b = 4 and e = -1 visit 4, 3, 2, 1, 0; an explicit stop of -1 becomes 4 and gives
  // nothing.
  e = adjust(se, has_e, st < 0 ? -1 : n);
}

}  // namespace

// The context is kept as a pointer and read lazily by `lookup`, so the JSON must stay valid while
// the renderer is in use. It may be null, in which case names resolve to scopes and globals alone.
Renderer::Renderer(const Environment& env, const Json* context) : env_(env), context_(context) {}

Renderer::~Renderer() {
  // Macros hold the scopes they were defined in, and those scopes hold the
  // macros: emptying the scopes breaks the cycles.
  for (auto& f : captured_) f->vars.clear();
}

// Makes a scope without a parent. With `with_context` false, as for an import or include without
// context, a name not set in the template goes straight to the globals.
FramePtr Renderer::new_root(bool with_context) {
  auto f = std::make_shared<Frame>();
  f->has_context = with_context;
  return f;
}

// Callers carry on as if the value were defined after this call, so it has to throw on every path.
// A value without a hint gets a generic message.
void Renderer::undefined_error(const Value& v) {
  std::string hint = v.undefined_hint();
  throw TemplateError(hint.empty() ? "undefined value" : hint);
}

// Names the scope assigns before reading them start out undefined.
void bind_locals(Frame& f, const ScopeLocals& scope) {
  // A name that already has a value keeps it. This matters on the root scope, which a child
  // template and its parents share: binding a parent's names must not wipe out what the child has
  // set.
  for (auto& [id, name] : scope.undefined)
    if (!f.find(id)) f.vars.emplace_back(id, Value::undefined_name(name));
}

// ---------------------------------------------------------------------------
// Templates, extends and blocks

struct Renderer::Run {
  // Compared by address in `render_stmt`. Text on its way to another string, such as a macro
  // result or a captured block, is therefore still produced after an extends has run.
  std::string* out = nullptr;  // the template's own output
  bool extended = false;       // an extends ran: top-level output is dropped
  std::shared_ptr<const ParsedTemplate> parent;
  // The scope shared by the template and all the parents it extends; blocks that are not scoped
  // hang their own frame directly under it.
  FramePtr root;
  struct BlockRef {
    // A plain pointer into the parsed tree of `tmpl`, which is held beside it to keep the block
    // alive after `render_template` has moved on to the next parent.
    const BlockStmt* block;
    std::shared_ptr<const ParsedTemplate> tmpl;
  };
  // For each block name, the definitions from the most derived template to the base. Index 0 is
  // the one that gets rendered, and "super" in the definition at index i renders index i + 1.
  std::map<std::string, std::vector<BlockRef>> blocks;

  // Must be called for the child before its parent, since appending is what gives the chains their
  // order.
  void add_blocks(const std::shared_ptr<const ParsedTemplate>& t) {
    for (const BlockStmt* b : t->blocks) blocks[b->name].push_back({b, t});
  }
};

void Renderer::render_template(const std::shared_ptr<const ParsedTemplate>& t, const FramePtr& root,
                               std::string& out) {
  // Counted as a call, so a template that includes itself without end fails at the limit instead
  // of using up the native stack.
  DepthGuard calls(call_depth_, kMaxCallDepth, "maximum recursion depth exceeded");
  Run run;
  run.out = &out;
  run.root = root;
  run.add_blocks(t);
  // `runs_` holds the address of a local variable, so it has to be popped on the normal path and
  // in the handler. Statements reach the innermost template through `runs_.back()`.
  runs_.push_back(&run);
  auto saved = current_;
  current_ = t.get();
  try {
    bind_locals(*root, t->scope);
    render_body(t->body, *root, out);
    // An extends only records the parent; it is rendered here, after the whole child body has run.
    // Each pass clears the two fields first, so that the parent can extend in turn. For C
    // extending B extending A, the bodies run as C, B, A on one root scope, and the output of C
    // and B is dropped from their extends onwards.
    while (run.parent) {
      auto p = std::move(run.parent);
      run.parent = nullptr;
      run.extended = false;
      run.add_blocks(p);
      // Error messages take the template name from `current_`, and macros take their owner from
      // it, so it has to follow the body being rendered.
      current_ = p.get();
      bind_locals(*root, p->scope);
      render_body(p->body, *root, out);
    }
  } catch (...) {
    runs_.pop_back();
    current_ = saved;
    throw;
  }
  runs_.pop_back();
  current_ = saved;
}

// Renders the definition at `index` in the chain for this name. A child and a parent that both
// define "body" give the chain {child, parent}: the block statement in the parent asks for index 0
// and gets the child's text, in which "super" renders index 1.
void Renderer::render_block(const std::string& name, size_t index, Frame& f, std::string& out, bool scoped) {
  Run& run = *runs_.back();
  auto& chain = run.blocks[name];
  if (index >= chain.size()) return;
  auto ref = chain[index];
  auto bf = std::make_shared<Frame>();
  // A scoped block sees the scope it stands in, such as the variables of a loop around it. Any
  // other block sees the names of the root scope only.
  bf->parent = scoped ? f.shared_from_this() : run.root;
  bind_locals(*bf, ref.block->scope);
  if (index + 1 < chain.size()) {
    // The frame stores a function that in turn holds the frame, a cycle of shared pointers. Both
    // exits below clear `vars` to break it; a new way out of this method has to do the same.
    FramePtr self_frame = bf;
    bf->vars.emplace_back(kSuperId, Value::function("super", [this, name, index, self_frame, scoped](const Args&) {
                            std::string text;
                            render_block(name, index + 1, *self_frame, text, scoped);
                            return Value(std::move(text));
                          }));
  }
  auto saved = current_;
  current_ = ref.tmpl.get();
  try {
    render_body(ref.block->body, *bf, out);
  } catch (...) {
    current_ = saved;
    bf->vars.clear();
    throw;
  }
  current_ = saved;
  bf->vars.clear();  // breaks the cycle through "super"
}

// Accepts one name or a list and returns the first template that is already loaded or that the
// loader finds. Results are kept in `loaded_` for the life of the renderer, so including a
// template in a loop parses it once; names that were not found are asked for again each time.
std::shared_ptr<const ParsedTemplate> Renderer::load(const Value& names, bool ignore_missing) {
  std::vector<std::string> candidates;
  if (names.is_string()) {
    candidates.emplace_back(names.as_string());
  } else if (names.is_list()) {
    Seq s = iterate(names);
    for (size_t i = 0; i < s.size(); ++i) candidates.push_back(s.at(i).str());
  } else if (names.is_undefined()) {
    undefined_error(names);
  } else {
    candidates.push_back(names.str());
  }
  for (auto& n : candidates) {
    auto it = loaded_.find(n);
    if (it != loaded_.end()) return it->second;
    // `ignore_missing` covers templates the loader does not find. A missing loader is still an
    // error, and so is a template that was found but does not parse.
    if (!env_.loader) throw TemplateError("no loader for this environment specified");
    auto src = env_.loader(n);
    if (!src) continue;
    auto t = env_.parse_source(*src, n);
    loaded_.emplace(n, t);
    return t;
  }
  if (ignore_missing) return nullptr;
  if (candidates.size() == 1) throw TemplateError("template not found: " + candidates[0]);
  std::string list;
  for (auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
  throw TemplateError("none of the templates given were found: " + list);
}

// Runs the template for its effect on a fresh root scope, then copies the names its top level
// assigns into a module object. The text it produced becomes the string value of the module.
Value Renderer::import_module(const std::shared_ptr<const ParsedTemplate>& t, bool with_context, Frame& f) {
  FramePtr root;
  if (with_context) {
    // The importing scope becomes the parent, so the module can read the importer's names, while
    // only names found in its own root frame are exported below.
    root = std::make_shared<Frame>();
    root->parent = f.shared_from_this();
  } else {
    root = new_root(false);
  }
  auto module = std::make_shared<ModuleObject>();
  module->name = t->name;
  render_template(t, root, module->body);
  // Export the names the template's top level set, except private ones.
  for (const auto& s : t->body) {
    std::string name;
    if (s->type == Stmt::Type::Macro)
      name = static_cast<const MacroStmt&>(*s).name;
    else if (s->type == Stmt::Type::Set || s->type == Stmt::Type::SetBlock) {
      const Target& tg = s->type == Stmt::Type::Set ? static_cast<const SetStmt&>(*s).target
                                                    : static_cast<const SetBlockStmt&>(*s).target;
      // Tuple targets may be nested, as in `a, (b, c)`, so they are walked with an explicit stack.
      // Attribute targets add nothing, because they change a namespace and bind no name.
      std::vector<const Target*> todo{&tg};
      while (!todo.empty()) {
        const Target* x = todo.back();
        todo.pop_back();
        if (x->kind == Target::Kind::Name && !x->name.empty() && x->name[0] != '_') {
          if (const Value* v = root->find(x->id)) module->attrs.emplace_back(x->name, *v);
        }
        for (auto& i : x->items) todo.push_back(&i);
      }
      continue;
    }
    if (name.empty() || name[0] == '_') continue;
    // A macro statement exports a name only if the root scope holds it after rendering.
    // Assignments inside an if or a for are not looked at, because the loop over `t->body` covers
    // just the outermost statements.
    if (const Value* v = root->find(intern(name))) module->attrs.emplace_back(name, *v);
  }
  return Value(std::shared_ptr<Object>(module));
}

// Serves include, import, from-import and extends, which share one statement type. The template
// expression is evaluated first in each case, so it may be a variable or a list of candidates.
void Renderer::render_include(const IncludeStmt& s, Frame& f, std::string& out) {
  Value names = eval(*s.tmpl, f);
  if (s.type == Stmt::Type::Extends) {
    Run& run = *runs_.back();
    if (run.extended) throw TemplateError("extended multiple times");
    run.parent = load(names, false);
    // From here on `render_stmt` drops text bound for the template's own output but still runs
    // assignments and macro definitions, so that the parent and the blocks can use them. Text
    // written before the extends stays.
    run.extended = true;
    return;
  }
  auto t = load(names, s.type == Stmt::Type::Include && s.ignore_missing);
  if (!t) return;
  if (s.type == Stmt::Type::Include) {
    FramePtr root;
    if (s.with_context) {
      root = std::make_shared<Frame>();
      root->parent = f.shared_from_this();
      // An included template sees the names around it but not the `loop` of a surrounding loop; a
      // loop inside it has a `loop` of its own.
      root->hides_loop = true;
    } else {
      root = new_root(false);
    }
    render_template(t, root, out);
    return;
  }
  Value module = import_module(t, s.with_context, f);
  if (s.type == Stmt::Type::Import) {
    assign(Target{Target::Kind::Name, s.alias, s.alias_id, {}, {}, s.line}, module, f);
    return;
  }
  // `import_module` returns nothing but `ModuleObject`s, which is what makes this cast valid.
  auto* m = static_cast<ModuleObject*>(module.object());
  for (auto& [name, alias] : s.names) {
    const Value* found = nullptr;
    for (auto& [k, v] : m->attrs)
      if (k == name) found = &v;
    // A missing name is bound to an undefined value with a hint, so an import of a name that is
    // never used does not fail.
    Value v = found ? *found
                    : Value::undefined("the template '" + t->name + "' (imported on line " + std::to_string(s.line) +
                                       ") does not export the requested name '" + name + "'");
    f.set(intern(alias), std::move(v));
  }
}

// ---------------------------------------------------------------------------
// Statements

void Renderer::render_body(const Body& body, Frame& f, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  for (const auto& s : body) {
    try {
      render_stmt(*s, f, out);
    } catch (TemplateError& e) {
      // Runs in each enclosing body as the error travels up, the innermost first. `current_` must
      // by then be restored to the template that owns this body, which is why the methods that
      // switch it do so in their handlers.
      e.locate(current_->name, s->line);
      throw;
    }
    // Only the main output is streamed; strings for macros, blocks of captured text and modules go
    // through here untouched. The check follows a whole statement, so a chunk can be larger than
    // 64 KiB. As the string is emptied, no code may depend on text it wrote to `out` earlier.
    if (&out == sink_out_ && out.size() >= kChunk) {
      (*sink_)(out);
      out.clear();
    }
  }
}

void Renderer::assign(const Target& t, const Value& v, Frame& f) {
  switch (t.kind) {
    case Target::Kind::Name: f.set(t.id, v); return;
    case Target::Kind::Attr: {
      // Looks the namespace up through the enclosing scopes and changes the object itself. That is
      // how a loop body can pass a value out, while a plain name is set in the frame given.
      NameExpr n(t.name, t.line);
      Value ns = lookup(n, f);
      auto* o = ns.object();
      if (!o || o->type() != Object::Type::Namespace)
        throw TemplateError("cannot assign attribute on non-namespace object");
      static_cast<NamespaceObject*>(o)->set(t.attr, v);
      return;
    }
    case Target::Kind::Tuple: {
      size_t n = t.items.size();
      // Taken only when the sizes match. A list of the wrong length goes on to the general path
      // below, which reports the mismatch.
      if (auto* l = v.as<ListObject>(); l && l->items.size() == n) {
        // The usual case, unpacking a pair of dict items: no sequence view needed.
        for (size_t i = 0; i < n; ++i) assign(t.items[i], l->items[i], f);
        return;
      }
      auto k = v.kind();
      // Checked here so that the message speaks of unpacking, ahead of the more general one from
      // `iterate`. An undefined value passes and iterates as empty, so unpacking it into two names
      // reports "expected 2, got 0".
      if (k != Value::Kind::String && k != Value::Kind::List && k != Value::Kind::Dict &&
          k != Value::Kind::Undefined)
        throw TemplateError("cannot unpack non-iterable " + v.type_name() + " object");
      Seq s = iterate(v);
      if (s.size() < n)
        throw TemplateError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                            std::to_string(s.size()) + ")");
      if (s.size() > n) throw TemplateError("too many values to unpack (expected " + std::to_string(n) + ")");
      for (size_t i = 0; i < n; ++i) assign(t.items[i], s.at(i), f);
      return;
    }
  }
}

// A macro remembers the scope and the template it was defined in, not those it is called from.
// `node` is a plain pointer into the parsed tree, and `tmpl` keeps that tree alive.
Value Renderer::make_macro(const MacroStmt& s, Frame& f) {
  auto m = std::make_shared<MacroObject>();
  m->node = &s;
  m->closure = f.shared_from_this();
  m->tmpl = current_->shared_from_this();
  // The defining scope usually stores the macro that refers back to it; the destructor breaks that
  // cycle through this list. The extra reference also raises the use count, by which
  // `render_loop_items` and `release_frame` see that the frame must not be reused.
  captured_.push_back(m->closure);
  return Value(std::shared_ptr<Object>(std::move(m)));
}

void Renderer::render_stmt(const Stmt& s, Frame& f, std::string& out) {
  DepthGuard guard(depth_, kMaxEvalDepth, "maximum recursion depth exceeded");
  switch (s.type) {
    case Stmt::Type::Text:
      // After an extends, only text meant for the template's own output is dropped. The print case
      // tests this before evaluating, so an expression in dropped output is not run and cannot
      // fail.
      if (runs_.back()->extended && &out == runs_.back()->out) return;
      out += static_cast<const TextStmt&>(s).text;
      return;
    case Stmt::Type::Print:
      if (runs_.back()->extended && &out == runs_.back()->out) return;
      eval(*static_cast<const PrintStmt&>(s).expr, f).append_str(out);
      return;
    case Stmt::Type::If: {
      auto& i = static_cast<const IfStmt&>(s);
      for (auto& [test, body] : i.branches) {
        if (eval(*test, f).truthy()) {
          // The branches of an if share the surrounding frame, so an assignment inside one is
          // visible after it, unlike assignments in a loop or a with statement.
          render_body(body, f, out);
          return;
        }
      }
      render_body(i.otherwise, f, out);
      return;
    }
    case Stmt::Type::For: render_for(static_cast<const ForStmt&>(s), f, out); return;
    case Stmt::Type::Set: {
      auto& st = static_cast<const SetStmt&>(s);
      Value v = eval(*st.value, f);
      assign(st.target, v, f);
      return;
    }
    case Stmt::Type::SetBlock: {
      auto& st = static_cast<const SetBlockStmt&>(s);
      assign(st.target, render_captured(st.body, st.scope, st.filter.get(), f), f);
      return;
    }
    case Stmt::Type::Macro: {
      auto& m = static_cast<const MacroStmt&>(s);
      f.set(m.id, make_macro(m, f));
      return;
    }
    case Stmt::Type::CallBlock: {
      auto& c = static_cast<const CallBlockStmt&>(s);
      // The body of the call block becomes a macro that is passed as the keyword "caller";
      // `call_macro` binds it for a macro that uses it.
      Value caller = make_macro(c, f);
      const CallExpr& call_expr = *c.call;
      Value callee;
      PooledArgs pooled(*this);
      Args& args = pooled.args;
      if (call_expr.callee->type == Expr::Type::Getattr) {
        auto& g = static_cast<const GetattrExpr&>(*call_expr.callee);
        callee = getattr(eval(*g.obj, f), g.attr);
      } else {
        callee = eval(*call_expr.callee, f);
      }
      eval_args(call_expr.args, f, args);
      args.keywords.emplace_back("caller", caller);
      Value r = call(callee, args);
      // The call has been made by now, so its side effects stay even though its text is dropped
      // after an extends.
      if (runs_.back()->extended && &out == runs_.back()->out) return;
      r.append_str(out);
      return;
    }
    case Stmt::Type::FilterBlock: {
      auto& fb = static_cast<const FilterBlockStmt&>(s);
      Value r = render_captured(fb.body, fb.scope, fb.filter.get(), f);
      if (runs_.back()->extended && &out == runs_.back()->out) return;
      r.append_str(out);
      return;
    }
    case Stmt::Type::With: {
      auto& w = static_cast<const WithStmt&>(s);
      std::vector<Value> values;
      // All values are evaluated in the outer scope before any target is bound, so in `with a = 1,
      // b = a` the second value is the outer `a`, not 1.
      for (auto& [t, e] : w.assignments) values.push_back(eval(*e, f));
      auto inner = std::make_shared<Frame>();
      inner->parent = f.shared_from_this();
      bind_locals(*inner, w.scope);
      for (size_t i = 0; i < values.size(); ++i) assign(w.assignments[i].first, values[i], *inner);
      render_body(w.body, *inner, out);
      return;
    }
    case Stmt::Type::Include:
    case Stmt::Type::Import:
    case Stmt::Type::FromImport:
    case Stmt::Type::Extends: render_include(static_cast<const IncludeStmt&>(s), f, out); return;
    case Stmt::Type::Block: {
      // In a template that extends another, the block is not rendered where it stands. Its
      // definition is already in the chain from `add_blocks`, and the parent's block statement
      // will use it.
      if (runs_.back()->extended && &out == runs_.back()->out) return;
      auto& b = static_cast<const BlockStmt&>(s);
      render_block(b.name, 0, f, out, b.scoped);
      return;
    }
  }
}

// Renders a body into a string of its own, in a child scope, so assignments in the body do not
// reach the surrounding frame. Filter arguments are evaluated in that child scope and can see
// them.
Value Renderer::render_captured(const Body& body, const ScopeLocals& scope, const Expr* filter, Frame& f) {
  auto inner = std::make_shared<Frame>();
  inner->parent = f.shared_from_this();
  bind_locals(*inner, scope);
  std::string text;
  render_body(body, *inner, text);
  Value v(std::move(text));
  if (filter) v = eval_filter(static_cast<const FilterExpr&>(*filter), *inner, &v);
  return v;
}

void Renderer::render_for(const ForStmt& s, Frame& f, std::string& out) {
  // A loop over range(...) takes the numbers as it reaches them: no list of
  // them is ever made.
  if (s.iter->type == Expr::Type::Call) {
    auto& c = static_cast<const CallExpr&>(*s.iter);
    if (c.callee->type == Expr::Type::Name) {
      // Looks the callee up instead of trusting its spelling, so a template that rebinds the name
      // gets its own function. If the callee is not the range function, the whole call is
      // evaluated again below in the ordinary way.
      Value callee = eval(*c.callee, f);
      if (auto* fn = callee.as<FunctionObject>(); fn && fn->is_range) {
        Seq seq;
        {
          PooledArgs pooled(*this);
          eval_args(c.args, f, pooled.args);
          RangeBounds b = range_bounds(pooled.args);
          seq.is_range = true;
          seq.range_start = b.start;
          seq.range_step = b.step;
          seq.range_count = b.count;
        }
        render_loop_items(s, f, seq, out, 0);
        return;
      }
    }
  }
  Value it = eval(*s.iter, f);
  auto k = it.kind();
  // Callables, numbers, none and other objects are refused here. An undefined value is let through
  // and loops zero times, which runs the else branch.
  if (k != Value::Kind::String && k != Value::Kind::List && k != Value::Kind::Dict && k != Value::Kind::Undefined)
    throw TemplateError("'" + it.type_name() + "' object is not iterable");
  Seq seq = iterate(it);
  render_loop_items(s, f, seq, out, 0);
}

// Runs the body once per item. `depth` is 0 for a loop statement and grows by one for each
// recursive call made through `loop(...)`.
void Renderer::render_loop_items(const ForStmt& s, Frame& f, Seq& items, std::string& out, int depth) {
  Seq filtered;
  Seq* seq = &items;
  // The filter runs over all items before the first pass through the body, so that `loop.length`,
  // `loop.last` and `loop.nextitem` describe the items that are kept. With 1, 2, 3, 4 and a test
  // for even numbers, the body sees a length of 2.
  if (s.filter) {
    auto tf = std::make_shared<Frame>();
    tf->parent = f.shared_from_this();
    for (size_t i = 0, n = items.size(); i < n; ++i) {
      Value item = items.at(i);
      tf->vars.clear();
      // One frame serves all the tests; it is emptied and bound afresh each time so that nothing
      // carries over. It has no `loop` entry, so that name means an enclosing loop here.
      bind_locals(*tf, s.filter_scope);
      assign(s.target, item, *tf);
      if (eval(*s.filter, *tf).truthy()) filtered.own.push_back(std::move(item));
    }
    seq = &filtered;
  }
  size_t n = seq->size();
  // Also reached when the filter rejects every item, so the else branch runs then too. It has its
  // own scope and no `loop` of its own.
  if (n == 0) {
    if (!s.otherwise.empty()) {
      auto ef = std::make_shared<Frame>();
      ef->parent = f.shared_from_this();
      bind_locals(*ef, s.else_scope);
      render_body(s.otherwise, *ef, out);
    }
    return;
  }
  std::shared_ptr<LoopObject> loop;
  if (!loop_pool_.empty()) {
    loop = std::move(loop_pool_.back());
    loop_pool_.pop_back();
  } else {
    loop = std::make_shared<LoopObject>();
  }
  // Points at the caller's sequence or at the local `filtered`, neither of which the loop object
  // owns. This is why the pointer is set back to null once the items are done.
  loop->seq = seq;
  loop->length = static_cast<int64_t>(n);
  loop->depth0 = depth;
  // `stmt` is set for recursive loops only, and `call` uses its absence to refuse `loop(...)`.
  // `frame` is the scope around the loop, from which the nested levels start.
  if (s.recursive) {
    loop->stmt = &s;
    loop->frame = f.shared_from_this();
  }
  Value loop_value{std::shared_ptr<Object>(loop)};
  FramePtr parent = f.shared_from_this();
  FramePtr frame = acquire_frame(parent);
  for (size_t i = 0; i < n; ++i) {
    // Each pass starts with an empty scope. When a macro defined in the body still holds the last
    // one, a new frame is taken so that the macro keeps the names it saw; otherwise the same frame
    // is cleared and used again.
    if (frame.use_count() > 1) {  // a macro kept the previous iteration's scope
      frame = acquire_frame(parent);
    } else {
      frame->vars.clear();
    }
    loop->index0 = static_cast<int64_t>(i);
    // The same loop object serves every pass and just has its index moved on, so a scope kept by a
    // macro sees the current index, not the one from its own pass. The body may rebind the name
    // without harm to the count, which runs on `i`.
    frame->vars.emplace_back(kLoopId, loop_value);
    bind_locals(*frame, s.body_scope);
    assign(s.target, seq->at(i), *frame);
    render_body(s.body, *frame, out);
  }
  release_frame(std::move(frame));
  // This reference and those in the frame have to go before the use count is tested, or the object
  // could never be recycled.
  loop_value = Value();
  loop->seq = nullptr;
  loop->frame.reset();
  // A loop object that something else still refers to is left out of the pool, since the next loop
  // would change it under its holder. The resets keep `changed` from comparing with a value of an
  // earlier loop, and a later plain loop from appearing recursive.
  if (loop.use_count() == 1 && loop_pool_.size() < kPoolSize) {
    loop->has_last_changed = false;
    loop->last_changed = Value();
    loop->stmt = nullptr;
    loop_pool_.push_back(std::move(loop));
  }
}

// Returns a frame without variables, from the pool if possible. `release_frame` clears the
// variables, the parent and both flags, so only the parent needs to be set here.
FramePtr Renderer::acquire_frame(FramePtr parent) {
  FramePtr f;
  if (!frame_pool_.empty()) {
    f = std::move(frame_pool_.back());
    frame_pool_.pop_back();
  } else {
    f = std::make_shared<Frame>();
    f->vars.reserve(4);
  }
  f->parent = std::move(parent);
  return f;
}

// The caller has to move its pointer in; a copy left behind would make the count 2 and the frame
// would not be pooled. Dropping the parent keeps a pooled frame from holding a whole chain of
// scopes alive.
void Renderer::release_frame(FramePtr f) {
  // A scope a macro or loop object still refers to stays as it is.
  if (f.use_count() != 1 || frame_pool_.size() >= kPoolSize) return;
  f->vars.clear();
  f->parent.reset();
  f->has_context = false;
  f->hides_loop = false;
  frame_pool_.push_back(std::move(f));
}

// ---------------------------------------------------------------------------
// Expressions

Value Renderer::lookup(const NameExpr& n, Frame& f) {
  bool loop_hidden = false;
  for (Frame* p = &f; p; p = p->parent.get()) {
    // The flag is raised after a frame has been searched, so a `loop` in the frame that hides it
    // is still found, and only those further out are skipped.
    if (!(loop_hidden && n.id == kLoopId))
      if (const Value* v = p->find(n.id)) return *v;
    loop_hidden |= p->hides_loop;
    if (p->has_context) {
      // The cache is indexed by name id and stores misses as well: an entry that exists but is
      // undefined means the context was searched and lacks the name. It can persist across scopes
      // because the context stays the same for this renderer.
      if (n.id >= context_cache_.size()) context_cache_.resize(n.id + 1);
      std::optional<Value>& cached = context_cache_[n.id];
      if (!cached) {
        cached.emplace();
        if (context_ && context_->is_object()) {
          auto j = context_->find(n.name);
          if (j != context_->end()) *cached = Value::borrow(*j);
        }
      }
      // A name missing from the context goes on to outer frames and then to the globals, so the
      // context overrides globals of the same name.
      if (!cached->is_undefined()) return *cached;
    }
  }
  if (const Value* g = env_.find_global(n.id)) return *g;
  return Value::undefined_name(n.shared_name);
}

// Appends the arguments in a fixed order: positional, keywords, then the unpacked `*` and `**`
// values. It neither clears `out` nor looks for repeated keywords; `call_macro` takes the first
// match and treats a repeat as unexpected.
void Renderer::eval_args(const CallArgs& a, Frame& f, Args& out) {
  if (a.positional.size() > out.positional.capacity()) out.positional.reserve(a.positional.size());
  for (auto& e : a.positional) out.positional.push_back(eval(*e, f));
  for (auto& [k, e] : a.keywords) out.keywords.emplace_back(k, eval(*e, f));
  if (a.star_args) {
    Value v = eval(*a.star_args, f);
    // An undefined value iterates as empty and adds nothing, whereas an undefined value after `**`
    // is not a mapping and throws below.
    Seq s = iterate(v);
    for (size_t i = 0; i < s.size(); ++i) out.positional.push_back(s.at(i));
  }
  if (a.star_kwargs) {
    Value v = eval(*a.star_kwargs, f);
    if (!v.is_dict()) throw TemplateError("argument after ** must be a mapping, not " + v.type_name());
    Seq keys = iterate(v);
    for (size_t i = 0; i < keys.size(); ++i) {
      Value key = keys.at(i);
      if (!key.is_string()) throw TemplateError("keywords must be strings");
      out.keywords.emplace_back(std::string(key.as_string()), getitem(v, key));
    }
  }
}

// Evaluates one node and stamps a failure with the template and line. The depth guard bounds the
// recursion, as each nested operand is a further level.
Value Renderer::eval_node(const Expr& e, Frame& f) {
  DepthGuard guard(depth_, kMaxEvalDepth, "maximum recursion depth exceeded");
  try {
    switch (e.type) {
      case Expr::Type::Const: return static_cast<const ConstExpr&>(e).value;
      case Expr::Type::Name: return lookup(static_cast<const NameExpr&>(e), f);
      case Expr::Type::Getattr: {
        auto& g = static_cast<const GetattrExpr&>(e);
        return getattr(eval(*g.obj, f), g.attr, &g);
      }
      case Expr::Type::Getitem: {
        auto& g = static_cast<const GetitemExpr&>(e);
        Value obj = eval(*g.obj, f);
        if (g.index->type == Expr::Type::Slice) {
          auto& sl = static_cast<const SliceExpr&>(*g.index);
          Value a = sl.start ? eval(*sl.start, f) : Value(nullptr);
          Value b = sl.stop ? eval(*sl.stop, f) : Value(nullptr);
          Value c = sl.step ? eval(*sl.step, f) : Value(nullptr);
          // The bounds have been evaluated by now, so an error in one of them is reported before
          // an undefined object is.
          if (obj.is_undefined()) undefined_error(obj);
          if (!obj.is_string() && !obj.is_list())
            return Value::undefined(obj.type_name() + " object has no element slice");
          int64_t n = obj.is_string() ? static_cast<int64_t>(py::length(obj.as_string()))
                                      : static_cast<int64_t>(iterate(obj).size());
          int64_t start, stop, step;
          slice_indices(n, &a, &b, &c, start, stop, step);
          if (obj.is_string()) {
            std::string_view s = obj.as_string();
            // In ASCII text the byte offsets equal the code point indices, so the slice is a plain
            // substring: "hello" with 1 and 3 gives two bytes from offset 1, "el". Bounds that
            // cross, such as 3 and 1, give a length of 0.
            if (step == 1 && py::is_ascii(s)) return Value(std::string(s.substr(start, stop > start ? stop - start : 0)));
            // Other strings, and steps other than 1, are decoded so that the indices count code
            // points and no multi-byte character is cut in two.
            auto cps = py::decode(s);
            std::u32string r;
            for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) r.push_back(cps[i]);
            return Value(py::encode(r));
          }
          Seq s = iterate(obj);
          std::vector<Value> r;
          for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) r.push_back(s.at(i));
          auto* l = obj.as<ListObject>();
          // A tuple stays a tuple; slices of other list values, ranges included, become plain
          // lists.
          if (l && l->flavor == ListObject::Flavor::Tuple) return Value::tuple(std::move(r));
          return Value::list(std::move(r));
        }
        return getitem(obj, eval(*g.index, f));
      }
      case Expr::Type::Slice: throw TemplateError("slice outside of a subscript");
      case Expr::Type::Call: return eval_call(static_cast<const CallExpr&>(e), f);
      case Expr::Type::Filter:
      case Expr::Type::Test: return eval_filter(static_cast<const FilterExpr&>(e), f, nullptr);
      case Expr::Type::Neg:
      case Expr::Type::Pos: {
        Value v = eval(*static_cast<const UnaryExpr&>(e).operand, f);
        const char* op = e.type == Expr::Type::Neg ? "-" : "+";
        if (v.is_undefined()) undefined_error(v);
        if (v.is_float()) return Value(e.type == Expr::Type::Neg ? -v.as_float() : v.as_float());
        if (v.is_int() || v.is_bool()) {
          int64_t i = v.as_int();
          if (e.type == Expr::Type::Pos) return Value(i);
          return Value(checked(i == std::numeric_limits<int64_t>::min(), -i));
        }
        throw TemplateError(std::string("bad operand type for unary ") + op + ": '" + v.type_name() + "'");
      }
      case Expr::Type::Not: return Value(!eval(*static_cast<const UnaryExpr&>(e).operand, f).truthy());
      case Expr::Type::Binary: return eval_binary(static_cast<const BinaryExpr&>(e), f);
      case Expr::Type::And: {
        auto& b = static_cast<const BinaryExpr&>(e);
        // And and or return the deciding operand itself, not a boolean, and evaluate the right
        // side only if needed: `"" or "x"` gives "x", and `0 and y` gives 0 without touching y.
        Value l = eval(*b.left, f);
        if (!l.truthy()) return l;
        return eval(*b.right, f);
      }
      case Expr::Type::Or: {
        auto& b = static_cast<const BinaryExpr&>(e);
        Value l = eval(*b.left, f);
        if (l.truthy()) return l;
        return eval(*b.right, f);
      }
      case Expr::Type::Compare: return eval_compare(static_cast<const CompareExpr&>(e), f);
      case Expr::Type::Concat: {
        std::string s;
        for (auto& p : static_cast<const ConcatExpr&>(e).parts) eval(*p, f).append_str(s);
        return Value(std::move(s));
      }
      case Expr::Type::Cond: {
        auto& c = static_cast<const CondExpr&>(e);
        if (eval(*c.test, f).truthy()) return eval(*c.then, f);
        if (c.otherwise) return eval(*c.otherwise, f);
        // A condition without an else gives an undefined value, not an error.
        return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                                " evaluated to false and no else section was defined.");
      }
      case Expr::Type::List:
      case Expr::Type::Tuple: {
        auto& l = static_cast<const ListExpr&>(e);
        std::vector<Value> items;
        items.reserve(l.items.size());
        for (auto& x : l.items) items.push_back(eval(*x, f));
        return e.type == Expr::Type::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
      }
      case Expr::Type::Dict: {
        auto d = std::make_shared<DictObject>();
        for (auto& [k, v] : static_cast<const DictExpr&>(e).items) {
          Value key = eval(*k, f);
          d->set(std::move(key), eval(*v, f));
        }
        return Value(std::shared_ptr<Object>(std::move(d)));
      }
    }
  } catch (TemplateError& err) {
    err.locate(current_->name, e.line);
    throw;
  }
  return Value();
}

// Both operands are evaluated first, left to right. The numeric cases use integers when both sides
// are integers or booleans, and floats as soon as one side is a float.
Value Renderer::eval_binary(const BinaryExpr& b, Frame& f) {
  Value x = eval(*b.left, f);
  Value y = eval(*b.right, f);
  // Handled ahead of the undefined checks because an undefined value is allowed as a formatting
  // argument, though not as an operand.
  if (b.op == BinOp::Mod && x.is_string()) {
    // printf-style formatting: a tuple gives the arguments; anything else is
    // the one argument, and values that can be subscripted (dicts, lists,
    // ranges, undefined values) also serve "%(name)s" fields.
    if (y.type_name() == "tuple") return Value(percent_format(*this, x.as_string(), to_list(y), nullptr));
    std::string type = y.type_name();
    bool mapping = y.is_dict() || y.is_undefined() || type == "list" || type == "range";
    return Value(percent_format(*this, x.as_string(), {y}, mapping ? &y : nullptr));
  }
  if (x.is_undefined()) undefined_error(x);
  if (y.is_undefined()) undefined_error(y);
  bool xi = x.is_int() || x.is_bool(), yi = y.is_int() || y.is_bool();
  bool nums = x.is_number() && y.is_number();
  switch (b.op) {
    case BinOp::Add:
      if (xi && yi) return Value(add_int(x.as_int(), y.as_int()));
      if (nums) return Value(x.as_float() + y.as_float());
      if (x.is_string() && y.is_string()) {
        std::string s(x.as_string());
        s += y.as_string();
        return Value(std::move(s));
      }
      // Comparing type names keeps a list and a tuple from being joined, and leaves out ranges and
      // other list flavours.
      if (x.is_list() && y.is_list() && x.type_name() == y.type_name() &&
          (x.type_name() == "list" || x.type_name() == "tuple")) {
        std::vector<Value> items = to_list(x);
        auto more = to_list(y);
        items.insert(items.end(), more.begin(), more.end());
        return x.type_name() == "tuple" ? Value::tuple(std::move(items)) : Value::list(std::move(items));
      }
      unsupported("+", x, y);
    case BinOp::Sub:
      if (xi && yi) return Value(sub_int(x.as_int(), y.as_int()));
      if (nums) return Value(x.as_float() - y.as_float());
      unsupported("-", x, y);
    case BinOp::Mul: {
      if (xi && yi) return Value(mul_int(x.as_int(), y.as_int()));
      if (nums) return Value(x.as_float() * y.as_float());
      // Either order works, "ab" * 3 and 3 * "ab": whichever operand is the integer is the count.
      // A negative count gives an empty result.
      const Value* seq = yi ? &x : xi ? &y : nullptr;
      const Value* count = yi ? &y : &x;
      if (seq && (seq->is_string() || seq->type_name() == "list" || seq->type_name() == "tuple")) {
        int64_t n = count->as_int();
        if (n < 0) n = 0;
        if (seq->is_string()) {
          std::string_view s = seq->as_string();
          // Checked by division before anything is allocated, so the product itself cannot
          // overflow. The limit is 2^30 bytes: a 3-byte string may be repeated up to 357913941
          // times. The length is tested first to avoid dividing by zero.
          if (s.size() && static_cast<uint64_t>(n) > (1ull << 30) / s.size()) throw TemplateError("repeated string is too large");
          std::string out;
          out.reserve(s.size() * n);
          for (int64_t i = 0; i < n; ++i) out += s;
          return Value(std::move(out));
        }
        auto items = to_list(*seq);
        if (items.size() && static_cast<uint64_t>(n) > (1ull << 26) / items.size()) throw TemplateError("repeated list is too large");
        std::vector<Value> out;
        for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
        return seq->type_name() == "tuple" ? Value::tuple(std::move(out)) : Value::list(std::move(out));
      }
      unsupported("*", x, y);
    }
    case BinOp::Div:
      if (nums) {
        if (y.as_float() == 0) throw TemplateError("division by zero");
        return Value(x.as_float() / y.as_float());
      }
      unsupported("/", x, y);
    case BinOp::FloorDiv:
      if (xi && yi) {
        if (y.as_int() == 0) throw TemplateError("integer division or modulo by zero");
        // The one quotient of two 64-bit integers that does not fit, since the positive range is
        // one shorter than the negative. It is refused before `floor_div` would compute it.
        if (x.as_int() == std::numeric_limits<int64_t>::min() && y.as_int() == -1) checked(true, 0);
        return Value(floor_div(x.as_int(), y.as_int()));
      }
      if (nums) {
        if (y.as_float() == 0) throw TemplateError("float floor division by zero");
        return Value(std::floor(x.as_float() / y.as_float()));
      }
      unsupported("//", x, y);
    case BinOp::Mod:
      if (xi && yi) {
        if (y.as_int() == 0) throw TemplateError("integer division or modulo by zero");
        // Any integer is divisible by -1. Answering here avoids the smallest integer % -1, which
        // is undefined in C++ although the result would be 0.
        if (y.as_int() == -1) return Value(int64_t{0});
        return Value(py_mod(x.as_int(), y.as_int()));
      }
      if (nums) {
        if (y.as_float() == 0) throw TemplateError("float modulo");
        return Value(py_fmod(x.as_float(), y.as_float()));
      }
      unsupported("%", x, y);
    case BinOp::Pow:
      if (xi && yi) {
        int64_t base = x.as_int(), exp = y.as_int();
        if (exp < 0) {
          if (base == 0) throw TemplateError("0.0 cannot be raised to a negative power");
          // A negative exponent gives a float even for integers, so 2 to the power -1 is 0.5.
          return Value(std::pow(static_cast<double>(base), static_cast<double>(exp)));
        }
        int64_t result = 1;
        // Squares the base once per bit of the exponent. For 3 to the power 5: result 3, base 9;
        // the next bit is 0, base 81; result 243. An exponent of 0 skips the loop and gives 1.
        while (exp > 0) {
          if (exp & 1) result = mul_int(result, base);
          exp >>= 1;
          // Without this test the base would be squared once more after the last bit, and that
          // unused square could raise an overflow error for a result that fits.
          if (exp) base = mul_int(base, base);
        }
        return Value(result);
      }
      if (nums) {
        double bx = x.as_float(), ey = y.as_float();
        if (bx == 0 && ey < 0) throw TemplateError("0.0 cannot be raised to a negative power");
        // A negative base with a fractional exponent has no real result, for which `std::pow`
        // would return NaN.
        if (bx < 0 && ey != std::floor(ey)) throw TemplateError("complex results are not supported");
        return Value(std::pow(bx, ey));
      }
      unsupported("** or pow()", x, y);
  }
  return Value();
}

// Evaluates a chain such as `a < b < c` pairwise and stops at the first false result, leaving
// later operands unevaluated. Each middle operand is evaluated once and then moved over to be the
// next left side.
Value Renderer::eval_compare(const CompareExpr& c, Frame& f) {
  Value left = eval(*c.first, f);
  for (auto& [op, expr] : c.ops) {
    Value right = eval(*expr, f);
    bool ok = false;
    auto order = [&](const char* sym) {
      if (left.is_undefined()) undefined_error(left);
      if (right.is_undefined()) undefined_error(right);
      try {
        return ops::compare(left, right);
      } catch (TemplateError& e) {
        // Tests whether the message starts with "'<'", the general wording for types without an
        // order. It is replaced by one that names the operator the template used; other errors
        // pass unchanged.
        if (e.message.rfind("'<'", 0) == 0)
          throw TemplateError(std::string("'") + sym + "' not supported between instances of '" + left.type_name() +
                              "' and '" + right.type_name() + "'");
        throw;
      }
    };
    switch (op) {
      case CmpOp::Eq: ok = ops::equal(left, right); break;
      case CmpOp::Ne: ok = !ops::equal(left, right); break;
      case CmpOp::Lt: ok = order("<") < 0; break;
      case CmpOp::Le: ok = order("<=") <= 0; break;
      case CmpOp::Gt: ok = order(">") > 0; break;
      case CmpOp::Ge: ok = order(">=") >= 0; break;
      case CmpOp::In: ok = ops::contains(right, left); break;
      case CmpOp::NotIn: ok = !ops::contains(right, left); break;
    }
    if (!ok) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

// Method calls skip the creation of a bound function: `call_method` is tried directly when the
// parser marked the name as a possible method. If it reports nothing found, the attribute is
// fetched and called as an ordinary value.
Value Renderer::eval_call(const CallExpr& c, Frame& f) {
  PooledArgs pooled(*this);
  Args& args = pooled.args;
  if (c.callee->type == Expr::Type::Getattr) {
    auto& g = static_cast<const GetattrExpr&>(*c.callee);
    Value self = eval(*g.obj, f);
    // Raised before the arguments are evaluated, so the error concerns the undefined object rather
    // than something in its arguments.
    if (self.is_undefined()) undefined_error(self);
    eval_args(c.args, f, args);
    bool found = false;
    Value r = g.methods ? call_method(self, g.attr, args, found) : Value();
    if (found) return r;
    Value callee = getattr(self, g.attr, &g);
    return call(callee, args);
  }
  Value callee = eval(*c.callee, f);
  if (callee.is_undefined()) undefined_error(callee);
  eval_args(c.args, f, args);
  return call(callee, args);
}

Value Renderer::eval_filter(const FilterExpr& e, Frame& f, const Value* block_input) {
  Value input;
  if (e.input)
    input = e.input->type == Expr::Type::Filter && !static_cast<const FilterExpr&>(*e.input).input && block_input
                ? eval_filter(static_cast<const FilterExpr&>(*e.input), f, block_input)
                : eval(*e.input, f);
  else if (block_input)
    input = *block_input;
  PooledArgs pooled(*this);
  Args& args = pooled.args;
  eval_args(e.args, f, args);
  try {
    // Uses the entry stored on the node when there is one and looks it up by name otherwise. An
    // unknown name therefore fails when the filter is reached, not before.
    if (e.type == Expr::Type::Filter) return apply_filter(e.filter ? *e.filter : filter(e.name), input, args);
    return Value(apply_test(e.test ? *e.test : test(e.name), input, args));
  } catch (TemplateError& err) {
    err.locate(current_->name, e.line);
    throw;
  }
}

const FilterEntry& Renderer::filter(std::string_view name) const {
  const FilterEntry* fe = env_.find_filter(std::string(name));
  if (!fe) throw TemplateError("No filter named '" + std::string(name) + "'.");
  return *fe;
}

const TestEntry& Renderer::test(std::string_view name) const {
  const TestEntry* te = env_.find_test(std::string(name));
  if (!te) throw TemplateError("No test named '" + std::string(name) + "'.");
  return *te;
}

// An entry has either a builtin function, which is also given the renderer, or a user function,
// which gets the input and arguments alone. `apply_test` follows the same scheme.
Value Renderer::apply_filter(const FilterEntry& fe, const Value& input, const Args& args) {
  return fe.builtin ? fe.builtin(*this, input, args) : fe.user(input, args);
}

bool Renderer::apply_test(const TestEntry& te, const Value& v, const Args& args) {
  return te.builtin ? te.builtin(*this, v, args) : te.user(v, args);
}

// ---------------------------------------------------------------------------
// Calls

Value Renderer::call(const Value& callee, Args& args) {
  Object* o = callee.object();
  if (o) {
    switch (o->type()) {
      case Object::Type::Function: {
        DepthGuard calls(call_depth_, kMaxCallDepth, "maximum recursion depth exceeded");
        return static_cast<FunctionObject*>(o)->fn(args);
      }
      case Object::Type::Macro: return call_macro(*static_cast<MacroObject*>(o), args);
      case Object::Type::Loop: {
        auto* loop = static_cast<LoopObject*>(o);
        if (!loop->stmt) throw TemplateError("Tried to call non recursive loop.  Maybe you forgot the 'recursive' modifier.");
        // The new items are the sole argument. The loop statement is rendered over them one level
        // deeper into a separate string, which becomes the result of the call and does not go
        // straight to the output.
        if (args.positional.size() != 1 || !args.keywords.empty())
          throw TemplateError("loop() takes exactly one argument");
        DepthGuard calls(call_depth_, kMaxCallDepth, "maximum recursion depth exceeded");
        Value it = args.positional[0];
        Seq seq = iterate(it);
        std::string out;
        FramePtr frame = loop->frame;
        render_loop_items(*loop->stmt, *frame, seq, out, loop->depth0 + 1);
        return Value(std::move(out));
      }
      default: break;
    }
  }
  if (callee.is_undefined()) undefined_error(callee);
  throw TemplateError("'" + callee.type_name() + "' object is not callable");
}

// Binds arguments in a new frame under the scope the macro was defined in, then renders the body
// into a string. Positional values come first, then matching keywords, then defaults; what remains
// goes to `kwargs` and `varargs` or is an error.
Value Renderer::call_macro(const MacroObject& m, const Args& args) {
  DepthGuard calls(call_depth_, kMaxCallDepth, "maximum recursion depth exceeded");
  const MacroStmt& s = *m.node;
  FramePtr frame = acquire_frame(m.closure);
  size_t np = s.params.size();
  frame->vars.reserve(np + 4);
  bind_locals(*frame, s.scope);
  // Which parameters got a value; small macros need no allocation.
  bool bound_small[16] = {};
  std::vector<char> bound_big(np > 16 ? np : 0, 0);
  auto bound = [&](size_t i) -> bool& {
    return np > 16 ? reinterpret_cast<bool&>(bound_big[i]) : bound_small[i];
  };
  size_t npos = std::min(np, args.positional.size());
  for (size_t i = 0; i < npos; ++i) {
    frame->vars.emplace_back(s.params[i].id, args.positional[i]);
    bound(i) = true;
  }
  std::vector<bool> used(args.keywords.size(), false);
  bool found_caller = false;
  // Only parameters not filled by position are matched with keywords. A keyword that names one
  // already filled stays unused and is treated below like any unexpected keyword.
  for (size_t i = npos; i < np; ++i) {
    for (size_t k = 0; k < args.keywords.size(); ++k) {
      if (!used[k] && args.keywords[k].first == s.params[i].name) {
        frame->vars.emplace_back(s.params[i].id, args.keywords[k].second);
        bound(i) = true;
        used[k] = true;
        break;
      }
    }
    if (s.params[i].name == "caller") found_caller = true;
  }
  if (s.uses_caller && !found_caller) {
    Value caller = Value::undefined("No caller defined");
    for (size_t k = 0; k < args.keywords.size(); ++k)
      if (!used[k] && args.keywords[k].first == "caller") {
        caller = args.keywords[k].second;
        used[k] = true;
      }
    frame->set(kCallerId, caller);
  }
  std::vector<std::pair<Value, Value>> extra_kw;
  // Unclaimed keywords are an error unless the macro body uses `kwargs`. These checks come before
  // `current_` is switched, so the error is located at the call and not inside the macro.
  for (size_t k = 0; k < args.keywords.size(); ++k) {
    if (used[k]) continue;
    if (!s.uses_kwargs) {
      if (args.keywords[k].first == "caller")
        throw TemplateError("macro '" + s.name +
                            "' was invoked with two values for the special caller argument. This is most likely a bug.");
      throw TemplateError("macro '" + s.name + "' takes no keyword argument '" + args.keywords[k].first + "'");
    }
    extra_kw.emplace_back(Value(args.keywords[k].first), args.keywords[k].second);
  }
  if (s.uses_kwargs) frame->set(kKwargsId, Value::dict(std::move(extra_kw)));
  if (s.uses_varargs) {
    std::vector<Value> rest;
    // With two parameters and four positional arguments, the items at index 2 and 3 end up here;
    // with fewer arguments the tuple is empty.
    for (size_t i = np; i < args.positional.size(); ++i) rest.push_back(args.positional[i]);
    frame->set(kVarargsId, Value::tuple(std::move(rest)));
  } else if (args.positional.size() > np) {
    throw TemplateError("macro '" + s.name + "' takes not more than " + std::to_string(np) + " argument(s)");
  }
  auto saved = current_;
  // Defaults and body belong to the template that defined the macro, so errors in them must name
  // that template. The switch is undone on both paths.
  current_ = m.tmpl.get();
  std::string out;
  out.reserve(128);
  try {
    for (size_t i = 0; i < np; ++i) {
      // Defaults are evaluated at each call, in order and in the macro's own frame, so a default
      // can refer to a parameter before it. A parameter without one becomes undefined and fails
      // only when used.
      if (bound(i)) continue;
      const Param& p = s.params[i];
      frame->set(p.id, p.default_value ? eval(*p.default_value, *frame)
                                       : Value::undefined("parameter '" + p.name + "' was not provided"));
    }
    render_body(s.body, *frame, out);
  } catch (...) {
    current_ = saved;
    throw;
  }
  current_ = saved;
  release_frame(std::move(frame));
  return Value(std::move(out));
}

// ---------------------------------------------------------------------------
// Attribute and item access

std::vector<Value> Renderer::to_list(const Value& v) {
  Seq s = iterate(v);
  if (s.items) return *s.items;
  if (!s.json) return std::move(s.own);
  std::vector<Value> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.at(i));
  return out;
}

// Gives a uniform view of anything that can be looped over. Lists are referred to in place, with a
// reference kept in the view so that they stay alive; strings and dicts get a fresh set of items.
// An undefined value gives an empty view.
Seq Renderer::iterate(const Value& v) {
  Seq s;
  switch (v.kind()) {
    case Value::Kind::Undefined: return s;
    case Value::Kind::String: {
      std::string_view str = v.as_string();
      s.own.reserve(str.size());
      for (size_t i = 0; i < str.size();) {
        size_t st = i;
        // Used only to move `i` past one code point, so a two-byte character becomes a single
        // item. Reserving one slot per byte is always enough.
        py::next_cp(str, i);
        s.own.emplace_back(std::string(str.substr(st, i - st)));
      }
      return s;
    }
    case Value::Kind::List:
      if (const Json* j = v.json()) {
        s.json = j;
        s.owner = v;
      } else {
        s.items = &v.as<ListObject>()->items;
        s.keep = v;
      }
      return s;
    case Value::Kind::Dict:
      if (const Json* j = v.json()) {
        s.own.reserve(j->size());
        // Looping over a dict yields its keys, not its values, for JSON objects and dict objects
        // alike.
        for (auto it = j->begin(); it != j->end(); ++it) s.own.emplace_back(it.key());
      } else {
        for (auto& [k, val] : v.as<DictObject>()->items) s.own.push_back(k);
      }
      return s;
    default: throw TemplateError("'" + v.type_name() + "' object is not iterable");
  }
}

namespace {

// How messages name the type of a value.
const char* object_type(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "Undefined object";
    case Value::Kind::None: return "None";
    case Value::Kind::Bool: return "bool object";
    case Value::Kind::Int: return "int object";
    case Value::Kind::Float: return "float object";
    case Value::Kind::String: return "str object";
    case Value::Kind::Dict: return "dict object";
    case Value::Kind::List: {
      auto* l = v.as<ListObject>();
      return l ? ListObject::object_text(l->flavor) : "list object";
    }
    case Value::Kind::Callable:
      return v.object()->type() == Object::Type::Macro ? "jinja2.runtime.Macro object"
                                                        : "builtin_function_or_method object";
    default:
      switch (v.object()->type()) {
        case Object::Type::Namespace: return "jinja2.utils.Namespace object";
        case Object::Type::Loop: return "jinja2.runtime.LoopContext object";
        default: return "object";
      }
  }
}

Value no_attribute(const Value& obj, std::string_view name, const GetattrExpr* node) {
  // With a node, its shared name is passed on, so a miss in a loop does not build a new string
  // each time. Without one, the name has to be copied.
  return Value::missing_attribute(object_type(obj),
                                  node ? node->shared_attr : std::make_shared<const std::string>(name));
}

Value no_element(const Value& obj, const Value& key) {
  return Value::undefined(std::string(object_type(obj)) + " has no element " + key.repr());
}

}  // namespace

bool is_method_name(const Value& v, uint8_t mask);

// Finds an attribute by the kind of the object. Cases that `return` have found a value or give an
// undefined one; those that `break` have recognised a method name and go on to the bound method at
// the end. `node` is null when the name comes from a subscript or a call block.
Value Renderer::getattr(const Value& obj, std::string_view name, const GetattrExpr* node) {
  const uint8_t methods = node ? node->methods : method_mask(name);
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Dict: {
      // Method names win over keys here, so `d.items` is the method even if the dict has a key
      // "items". Subscripting with "items" tries the key first; see `getitem`.
      if (is_method_name(obj, methods)) break;
      if (const Json* j = obj.json()) {
        auto& members = j->get_ref<const Json::object_t&>();
        auto first = members.begin();
        size_t n = members.size();
        if (node) {
          // The node remembers the position at which the key was last found, which is often right
          // again when a loop visits objects of the same shape. It is only a hint: the bound and
          // the name are checked before use, and a wrong one leads to the scan below. Relaxed
          // ordering is therefore enough.
          uint32_t slot = node->slot.load(std::memory_order_relaxed);
          if (slot < n && first[slot].first == name) return Value::child(obj, first[slot].second);
        }
        for (size_t i = 0; i < n; ++i) {
          if (first[i].first != name) continue;
          if (node) node->slot.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
          return Value::child(obj, first[i].second);
        }
      } else if (const Value* v = obj.as<DictObject>()->find(name)) {
        return *v;
      }
      return no_attribute(obj, name, node);
    }
    case Value::Kind::Object: {
      Object* o = obj.object();
      switch (o->type()) {
        case Object::Type::Namespace: {
          if (const Value* v = static_cast<NamespaceObject*>(o)->find(name)) return *v;
          return no_attribute(obj, name, node);
        }
        case Object::Type::Loop: {
          auto* l = static_cast<LoopObject*>(o);
          // `index0` counts from zero and the other positions derive from it: for the first of 3
          // items, `index` is 1, `revindex` is 3 and `revindex0` is 2.
          if (name == "index") return Value(l->index0 + 1);
          if (name == "index0") return Value(l->index0);
          if (name == "revindex") return Value(l->length - l->index0);
          if (name == "revindex0") return Value(l->length - l->index0 - 1);
          if (name == "first") return Value(l->index0 == 0);
          if (name == "last") return Value(l->index0 == l->length - 1);
          if (name == "length") return Value(l->length);
          if (name == "depth") return Value(static_cast<int64_t>(l->depth0 + 1));
          if (name == "depth0") return Value(static_cast<int64_t>(l->depth0));
          if (name == "previtem") {
            // `seq` is null once the loop has ended, which a macro that kept its scope can still
            // observe.
            if (l->index0 == 0 || !l->seq) return Value::undefined("there is no previous item");
            return l->seq->at(static_cast<size_t>(l->index0 - 1));
          }
          if (name == "nextitem") {
            if (l->index0 + 1 >= l->length || !l->seq) return Value::undefined("there is no next item");
            return l->seq->at(static_cast<size_t>(l->index0 + 1));
          }
          // These two take arguments, so they become bound methods below.
          if (name == "cycle" || name == "changed") break;
          return no_attribute(obj, name, node);
        }
        case Object::Type::Custom: return static_cast<CustomObject*>(o)->attribute(name);
        default: return no_attribute(obj, name, node);
      }
      break;
    }
    case Value::Kind::Callable: {
      if (auto* m = obj.as<MacroObject>()) {
        if (name == "name") return Value(m->node->name);
        if (name == "arguments") {
          std::vector<Value> names;
          for (auto& p : m->node->params) names.emplace_back(p.name);
          return Value::tuple(std::move(names));
        }
        if (name == "catch_kwargs") return Value(m->node->uses_kwargs);
        if (name == "catch_varargs") return Value(m->node->uses_varargs);
        if (name == "caller") return Value(m->node->uses_caller);
      }
      return no_attribute(obj, name, node);
    }
    default:
      if (auto* l = obj.as<ListObject>()) {
        // For lists with named fields, `fields[i]` is the name of `items[i]`; the two must stay
        // parallel. Fields are tried before methods.
        for (size_t i = 0; i < l->fields.size(); ++i)
          if (l->fields[i] == name) return l->items[i];
      }
      if (is_method_name(obj, methods)) break;
      return no_attribute(obj, name, node);
  }
  // A bound method: calling it dispatches like a direct method call.
  Value self = obj;
  std::string method(name);
  // Holds copies of the object and the name but the renderer as a plain pointer, so the function
  // must not be called after the renderer is gone.
  return Value::function(method, [this, self, method](const Args& a) {
    bool found = false;
    Value r = call_method(self, method, a, found);
    if (!found) throw TemplateError("'" + self.type_name() + "' object has no attribute '" + method + "'");
    return r;
  });
}

// Looks for an item first and falls back on an attribute when the key is a string, the opposite
// order to `getattr` on a dict.
Value Renderer::getitem(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Dict: {
      if (const Json* j = obj.json()) {
        if (key.is_string()) {
          auto it = j->find(key.as_string());
          if (it != j->end()) return Value::child(obj, *it);
        } else {
          // JSON keys are strings, so another kind of key cannot match. It is still checked, so
          // that a key of an unusable type is treated as one and not as merely absent.
          check_hashable(key);
        }
      } else if (const Value* v = obj.as<DictObject>()->find(key)) {
        return *v;
      }
      break;
    }
    case Value::Kind::List:
    case Value::Kind::String: {
      // Booleans count as 0 and 1. Any other key leaves the switch, where a string can still name
      // an attribute or method.
      if (!key.is_int() && !key.is_bool()) break;
      if (auto* l = obj.as<ListObject>()) {
        if (l->flavor != ListObject::Flavor::List && l->flavor != ListObject::Flavor::Tuple &&
            l->flavor != ListObject::Flavor::Range)
          return no_element(obj, key);
      }
      int64_t i = key.as_int();
      if (obj.is_string()) {
        std::string_view s = obj.as_string();
        // Strings are indexed by code point. For ASCII text the byte count is the length, which
        // saves the slower count.
        int64_t n = py::is_ascii(s) ? static_cast<int64_t>(s.size()) : static_cast<int64_t>(py::length(s));
        // Negative indices count from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and
        // is out of range. JSON arrays and list objects below follow the same rule.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return no_element(obj, key);
        size_t b = py::byte_offset(s, static_cast<size_t>(i));
        size_t e = b;
        // Moves `e` to the end of the code point that starts at `b`, so the result holds the whole
        // character.
        py::next_cp(s, e);
        return Value(std::string(s.substr(b, e - b)));
      }
      if (const Json* j = obj.json()) {
        int64_t n = static_cast<int64_t>(j->size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) return no_element(obj, key);
        return Value::child(obj, (*j)[static_cast<size_t>(i)]);
      }
      auto& items = obj.as<ListObject>()->items;
      int64_t n = static_cast<int64_t>(items.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return no_element(obj, key);
      return items[static_cast<size_t>(i)];
    }
    default: break;
  }
  // Reached when no item matched, so a subscript with a method name still gives the bound method.
  // For a dict this repeats the key search in vain before the undefined result is made.
  if (key.is_string()) return getattr(obj, key.as_string());
  return no_element(obj, key);
}

}  // namespace zelvorn::jinja
