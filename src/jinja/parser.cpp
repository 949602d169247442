/*
 * Turns template source into a syntax tree ready for evaluation, in three passes run by
 * parse_template. A recursive-descent parser pulls tokens from the stream and builds statements
 * and expressions. A second walk looks up filter and test functions and flags the special names
 * that macros read. A third walk lists, scope by scope, the names that start out undefined. The
 * order matters, since the scope pass reads the macro flags the second walk sets. Syntax errors,
 * and unknown filters outside conditional code, leave as TemplateError.
 */
#include "jinja/parser.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "jinja/error.hpp"
#include "jinja/pystr.hpp"

namespace zelvorn::jinja {

// Gives a name the same id wherever it is asked for in the process, so ids can be compared in
// place of strings. The table is shared by all threads under the mutex and entries are never
// removed.
uint32_t intern(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, uint32_t> ids;
  std::lock_guard<std::mutex> lock(mu);
  auto it = ids.find(std::string(name));
  if (it != ids.end()) return it->second;
  // The id is taken from the size before the insertion, so the first name gets 1, the second 2,
  // and 0 is not handed out.
  auto id = static_cast<uint32_t>(ids.size() + 1);
  ids.emplace(std::string(name), id);
  return id;
}

namespace {

// Holds the state of one parse. Each parse method starts with the current token being the first of
// its construct and returns with the current token just past it; errors are thrown, so no method
// returns a half-built node.
class Parser {
 public:
  // Both arguments are kept by reference and must outlive the parser.
  Parser(TokenStream& tokens, const std::string& name) : toks_(tokens), name_(name) {}

  // An empty list of end tags makes subparse read to the end of the source. The block list holds
  // plain pointers into the tree under body, so it is valid only as long as that tree.
  std::shared_ptr<ParsedTemplate> run() {
    auto t = std::make_shared<ParsedTemplate>();
    t->name = name_;
    t->body = subparse({});
    t->blocks = std::move(blocks_);
    t->extends = extends_;
    return t;
  }

 private:
  using EndTokens = std::vector<std::string_view>;

  // ---- token stream
  const Token& cur() { return toks_.peek(0); }
  // The second token settles cases one token cannot, such as "not in", "with context" or a keyword
  // argument's "=".
  const Token& look() { return toks_.peek(1); }
  Token next() { return toks_.take(); }
  bool skip_op(std::string_view op) {
    if (cur().is_op(op)) {
      next();
      return true;
    }
    return false;
  }
  bool skip_name(std::string_view n) {
    if (cur().is_name(n)) {
      next();
      return true;
    }
    return false;
  }

  // A line of 0 means the line of the current token.
  [[noreturn]] void fail(const std::string& msg, int line = 0) {
    throw TemplateError(msg, name_, line ? line : cur().line);
  }

  static std::string describe_expected(Tok t, std::string_view text) {
    switch (t) {
      case Tok::BlockEnd: return "end of statement block";
      case Tok::VariableEnd: return "end of print statement";
      case Tok::Name: return text.empty() ? "name" : std::string(text);
      case Tok::Operator: return std::string(text);
      case Tok::String: return "string";
      default: return std::string(text);
    }
  }

  // Takes the current token if it has the type and, when text is given, that exact text; otherwise
  // throws. An empty text accepts any token of the type, as for a name the template's author
  // chooses.
  Token expect(Tok t, std::string_view text = {}) {
    const Token& c = cur();
    bool ok = c.type == t && (text.empty() || c.text == text);
    if (!ok) {
      std::string want = describe_expected(t, text);
      // The end of the template gets its own message, since there is no token to quote.
      if (c.type == Tok::Eof) fail("unexpected end of template, expected '" + want + "'.");
      fail("expected token '" + want + "', got '" + describe(c) + "'");
    }
    return next();
  }
  Token expect_op(std::string_view op) { return expect(Tok::Operator, op); }

  // End tags are compared by text but must be name tokens, so a string literal spelled "endif"
  // does not match.
  bool at_end_token(const EndTokens& ends) {
    if (cur().type != Tok::Name) return false;
    for (auto e : ends)
      if (cur().text == e) return true;
    return false;
  }

  // ---- depth
  struct DepthGuard {
    // Counts nesting for as long as it lives, so that deep input ends in an error and not in a
    // stack overflow. If this constructor throws, the destructor does not run and depth_ stays
    // raised, which does no harm because the error ends the whole parse.
    explicit DepthGuard(Parser& p, int n = 1) : p_(p), n_(n) {
      p_.depth_ += n_;
      if (p_.depth_ > kMaxParseDepth) p_.fail("template is nested too deeply");
    }
    ~DepthGuard() { p_.depth_ -= n_; }
    // Used by loops that wrap the tree built so far in one more node per turn. The parser does not
    // recurse there, but later walks over the tree do, so "a + b + c" has to count as two levels.
    // Both counters go up before the check, so the destructor takes back the right amount even
    // when this throws.
    void add() {
      ++n_;
      if (++p_.depth_ > kMaxParseDepth) p_.fail("expression is nested too deeply");
    }
    Parser& p_;
    int n_;
  };

  // ---- statements
  Body subparse(const EndTokens& ends) {
    // Reads text, print and block statements until one of the end tags or the end of the source.
    // On an end tag the opening block marker is already taken and the tag's name is the current
    // token, left for the caller to examine. Reaching the end of the source is not an error here;
    // parse_statements decides that.
    Body body;
    bool has_ends = !ends.empty();
    // The stack of awaited end tags serves only the error messages.
    if (has_ends) end_stack_.push_back(ends);
    while (cur().type != Tok::Eof) {
      const Token& t = cur();
      if (t.type == Tok::Data) {
        // t refers to the stream's current token, so it is read before next() takes that token.
        body.push_back(std::make_unique<TextStmt>(t.text, t.line));
        next();
      } else if (t.type == Tok::VariableBegin) {
        next();
        // The line recorded is that of the first token inside the print statement, which may be
        // below the opening marker.
        int line = cur().line;
        auto e = parse_tuple(false, true, {}, false);
        body.push_back(std::make_unique<PrintStmt>(std::move(e), line));
        expect(Tok::VariableEnd);
      } else if (t.type == Tok::BlockBegin) {
        next();
        // End tags must be tested before parse_statement, which knows only opening tags and would
        // report "endif" as unknown.
        if (has_ends && at_end_token(ends)) {
          end_stack_.pop_back();
          return body;
        }
        body.push_back(parse_statement());
        expect(Tok::BlockEnd);
      } else {
        fail("internal parsing error");
      }
    }
    if (has_ends) end_stack_.pop_back();
    return body;
  }

  // Builds the message for an unknown tag, or for the end of the template when tag is null. A tag
  // that some open level awaits points to a nesting mistake: in a "for" holding an unclosed "if",
  // "endfor" is awaited by the outer level while the innermost one looks for 'elif' or 'else' or
  // 'endif'.
  [[noreturn]] void fail_unknown_or_eof(const std::string* tag, int line, const EndTokens* ends = nullptr) {
    std::string msg = tag ? "Encountered unknown tag '" + *tag + "'." : "Unexpected end of template.";
    // subparse has already popped its end tags when it returns at the end of the source, so the
    // caller hands them back for the message.
    if (ends) end_stack_.push_back(*ends);
    if (!end_stack_.empty()) {
      std::set<std::string_view> expected;
      for (auto& ends : end_stack_) expected.insert(ends.begin(), ends.end());
      std::string looking;
      for (size_t i = 0; i < end_stack_.back().size(); ++i) {
        if (i) looking += " or ";
        looking += "'" + std::string(end_stack_.back()[i]) + "'";
      }
      if (tag && expected.count(*tag))
        msg += " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " +
               looking + ".";
      else
        msg += " Jinja was looking for the following tags: " + looking + ".";
    }
    if (!tag_stack_.empty()) msg += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    fail(msg, line);
  }

  // Parses the rest of an opening tag and the body after it. With drop_needle the end tag's name
  // is taken too, leaving its closing marker for subparse. Without it the name stays current, so
  // that "if" and "for" can see which tag ended the body.
  Body parse_statements(const EndTokens& ends, bool drop_needle) {
    skip_op(":");
    expect(Tok::BlockEnd);
    Body body = subparse(ends);
    if (cur().type == Tok::Eof) fail_unknown_or_eof(nullptr, cur().line, &ends);
    if (drop_needle) next();
    return body;
  }

  StmtPtr parse_statement() {
    DepthGuard guard(*this);
    const Token& t = cur();
    if (t.type != Tok::Name) fail("tag name expected");
    // The tag is copied because the methods below advance the stream, after which t no longer
    // describes this token.
    std::string tag = t.text;
    int line = t.line;
    static const std::set<std::string> known = {"for",    "if",   "block", "extends", "print", "macro", "include",
                                                "from",   "import", "set", "with",    "call",  "filter"};
    // Checked before the tag goes on tag_stack_, so the message names the enclosing open block and
    // not the unknown tag itself.
    if (!known.count(tag)) fail_unknown_or_eof(&tag, line);
    // Popped only on success; after a throw the parser is not used again, and the error message
    // needs the entry still in place.
    tag_stack_.push_back(tag);
    StmtPtr s;
    if (tag == "for")
      s = parse_for();
    else if (tag == "if")
      s = parse_if();
    else if (tag == "set")
      s = parse_set();
    else if (tag == "macro")
      s = parse_macro();
    else if (tag == "call")
      s = parse_call_block();
    else if (tag == "filter")
      s = parse_filter_block();
    else if (tag == "with")
      s = parse_with();
    else if (tag == "print")
      s = parse_print();
    else if (tag == "include")
      s = parse_include();
    else if (tag == "import")
      s = parse_import();
    else if (tag == "from")
      s = parse_from();
    else if (tag == "block")
      s = parse_block();
    else
      s = parse_extends();
    tag_stack_.pop_back();
    return s;
  }

  // Handles "for target in iter if filter recursive", with an optional else body.
  StmtPtr parse_for() {
    auto s = std::make_unique<ForStmt>(next().line);
    // Target items are parsed as primaries, so "in" is left over and not taken as the comparison
    // operator. Naming "in" as an end also allows a trailing comma, as in "for a, in rows".
    s->target = parse_assign_target(true, false, {"in"});
    expect(Tok::Name, "in");
    // Inline conditions are turned off here so that a following "if" starts the loop's filter.
    // With them on, "for x in xs if x" would read "xs if x" as the iterable.
    s->iter = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) s->filter = parse_expression(true);
    s->recursive = skip_name("recursive");
    s->body = parse_statements({"endfor", "else"}, false);
    // The first body stopped at "endfor" or "else", and this takes that name. After "else" a
    // second body follows, which only "endfor" can close.
    if (next().text != "endfor") s->otherwise = parse_statements({"endfor"}, true);
    return s;
  }

  // Each turn reads one condition and its body, then looks at the tag that ended it. "elif" goes
  // round again, "else" reads the last body, and "endif" has already been taken by next().
  StmtPtr parse_if() {
    auto s = std::make_unique<IfStmt>(next().line);
    while (true) {
      auto test = parse_tuple(false, false, {}, false);
      auto body = parse_statements({"elif", "else", "endif"}, false);
      s->branches.emplace_back(std::move(test), std::move(body));
      const Token& t = next();
      if (t.text == "elif") continue;
      if (t.text == "else") s->otherwise = parse_statements({"endif"}, true);
      break;
    }
    return s;
  }

  // An "=" after the target makes a plain assignment. Without one, the body up to "endset"
  // supplies the value.
  StmtPtr parse_set() {
    int line = next().line;
    Target target = parse_assign_target(true, false, {}, true);
    if (skip_op("=")) {
      auto s = std::make_unique<SetStmt>(line);
      s->target = std::move(target);
      s->value = parse_tuple(false, true, {}, false);
      return s;
    }
    auto s = std::make_unique<SetBlockStmt>(line);
    s->target = std::move(target);
    // With no node to start from, the innermost filter gets a null input: "set x | upper | trim"
    // gives trim over upper over nothing. With no "|" at all the filter stays null.
    s->filter = parse_filter(nullptr, false);
    s->body = parse_statements({"endset"}, true);
    return s;
  }

  // Reads "(a, b=1)" into the parameters, for macros and call blocks alike. Once one parameter has
  // a default, each later one needs it too, so "(a=1, b)" is an error. A comma must be followed by
  // another parameter.
  void parse_signature(MacroStmt& m) {
    expect_op("(");
    bool seen_default = false;
    while (!cur().is_op(")")) {
      if (!m.params.empty()) expect_op(",");
      Target t = parse_assign_target(false, true, {});
      Param p;
      p.name = t.name;
      p.id = t.id;
      if (skip_op("=")) {
        p.default_value = parse_expression(true);
        seen_default = true;
      } else if (seen_default) {
        fail("non-default argument follows default argument");
      }
      m.params.push_back(std::move(p));
    }
    expect_op(")");
  }

  StmtPtr parse_macro() {
    auto s = std::make_unique<MacroStmt>(Stmt::Type::Macro, next().line);
    Target t = parse_assign_target(false, true, {});
    s->name = t.name;
    s->id = t.id;
    parse_signature(*s);
    s->body = parse_statements({"endmacro"}, true);
    return s;
  }

  // A call block is parsed as a macro named "caller", with an optional signature before the call
  // expression, as in "call(user) render(users)".
  StmtPtr parse_call_block() {
    auto s = std::make_unique<CallBlockStmt>(next().line);
    s->name = "caller";
    if (cur().is_op("(")) parse_signature(*s);
    auto call = parse_expression(true);
    // The type has to be checked before the downcast below. "render()|upper" fails here, because
    // its outermost node is a filter.
    if (call->type != Expr::Type::Call) fail("expected call", s->line);
    s->call.reset(static_cast<CallExpr*>(call.release()));
    s->body = parse_statements({"endcall"}, true);
    return s;
  }

  StmtPtr parse_filter_block() {
    auto s = std::make_unique<FilterBlockStmt>(next().line);
    // The first filter name follows the tag directly, without "|", so parse_filter is told to
    // start inline.
    s->filter = parse_filter(nullptr, true);
    s->body = parse_statements({"endfilter"}, true);
    return s;
  }

  // Reads comma-separated "target = value" pairs up to the end of the tag. No pair at all is
  // accepted, and the body then just gets a scope of its own.
  StmtPtr parse_with() {
    auto s = std::make_unique<WithStmt>(next().line);
    while (cur().type != Tok::BlockEnd) {
      if (!s->assignments.empty()) expect_op(",");
      Target t = parse_assign_target(true, false, {});
      expect_op("=");
      s->assignments.emplace_back(std::move(t), parse_expression(true));
    }
    s->body = parse_statements({"endwith"}, true);
    return s;
  }

  StmtPtr parse_print() {
    int line = next().line;
    return std::make_unique<PrintStmt>(parse_tuple(false, true, {}, false), line);
  }

  // Both words must be present before either is taken. If "with" comes without "context", it stays
  // in the stream and the check for the end of the tag rejects it.
  void parse_import_context(IncludeStmt& s, bool default_value) {
    if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
      s.with_context = next().text == "with";
      next();
    } else {
      s.with_context = default_value;
    }
  }

  StmtPtr parse_include() {
    auto s = std::make_unique<IncludeStmt>(Stmt::Type::Include, next().line);
    s->tmpl = parse_expression(true);
    if (cur().is_name("ignore") && look().is_name("missing")) {
      s->ignore_missing = true;
      next();
      next();
    }
    // An include sees the context unless told otherwise; the two import forms start from false.
    parse_import_context(*s, true);
    return s;
  }

  StmtPtr parse_import() {
    auto s = std::make_unique<IncludeStmt>(Stmt::Type::Import, next().line);
    s->tmpl = parse_expression(true);
    expect(Tok::Name, "as");
    Target t = parse_assign_target(false, true, {});
    s->alias = t.name;
    s->alias_id = t.id;
    parse_import_context(*s, false);
    return s;
  }

  StmtPtr parse_from() {
    auto s = std::make_unique<IncludeStmt>(Stmt::Type::FromImport, next().line);
    s->tmpl = parse_expression(true);
    expect(Tok::Name, "import");
    s->with_context = false;
    // Tells whether the clause was there, since it also ends the list of names.
    auto parse_context = [&] {
      if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
        s->with_context = next().text == "with";
        next();
        return true;
      }
      return false;
    };
    while (true) {
      if (!s->names.empty()) expect_op(",");
      if (cur().type == Tok::Name) {
        // Tried at the start of each item so that the clause may follow a trailing comma, as in
        // "import a, with context". A trailing comma with nothing after it fails in the expect
        // below.
        if (parse_context()) break;
        Target t = parse_assign_target(false, true, {});
        if (!t.name.empty() && t.name[0] == '_') fail("names starting with an underline can not be imported", t.line);
        if (skip_name("as")) {
          Target a = parse_assign_target(false, true, {});
          s->names.emplace_back(t.name, a.name);
        } else {
          // Without "as", the name is stored as its own alias, so later code can always use the
          // second half of the pair.
          s->names.emplace_back(t.name, t.name);
        }
        if (parse_context() || !cur().is_op(",")) break;
      } else {
        expect(Tok::Name);
      }
    }
    return s;
  }

  // A block's name must be unique in the whole template, nested blocks included.
  StmtPtr parse_block() {
    auto s = std::make_unique<BlockStmt>(next().line);
    s->name = expect(Tok::Name).text;
    s->scoped = skip_name("scoped");
    skip_name("required");
    if (cur().is_op("-"))
      fail("Block names in Jinja have to be valid Python identifiers and may not contain hyphens, use an "
           "underscore instead.");
    s->body = parse_statements({"endblock"}, true);
    // The name may be repeated after "endblock". A different name there is left in the stream and
    // fails as an unexpected token.
    skip_name(s->name);
    for (auto* b : blocks_)
      if (b->name == s->name) fail("block '" + s->name + "' defined twice", s->line);
    // Registered after its body, so nested blocks come before the block around them. The pointer
    // stays valid when the statement is moved into its parent body, because only the owning
    // pointer moves.
    blocks_.push_back(s.get());
    return s;
  }

  StmtPtr parse_extends() {
    auto s = std::make_unique<IncludeStmt>(Stmt::Type::Extends, next().line);
    s->tmpl = parse_expression(true);
    extends_ = true;
    return s;
  }

  // ---- assignment targets
  Target to_target(Expr& e) {
    // Turns an already parsed expression into an assignment target. Names and tuples are accepted,
    // to any nesting, so "a, (b, c)" works, while "[a, b]" fails with "can't assign to 'list'".
    Target t;
    t.line = e.line;
    if (e.type == Expr::Type::Name) {
      auto& n = static_cast<NameExpr&>(e);
      t.kind = Target::Kind::Name;
      t.name = n.name;
      t.id = n.id;
      return t;
    }
    if (e.type == Expr::Type::Tuple) {
      t.kind = Target::Kind::Tuple;
      for (auto& item : static_cast<ListExpr&>(e).items) t.items.push_back(to_target(*item));
      return t;
    }
    // Indexed by the expression type's number, so the entries must follow the order of Expr::Type.
    static const char* names[] = {"const",  "name",   "getattr", "getitem", "slice", "call",    "filter",
                                  "test",   "neg",    "pos",     "not",     "binary", "and",    "or",
                                  "compare", "concat", "condexpr", "list",  "tuple", "dict"};
    fail(std::string("can't assign to '") + names[static_cast<int>(e.type)] + "'", e.line);
  }

  Target parse_assign_target(bool with_tuple, bool name_only, const EndTokens& extra_end, bool with_namespace = false) {
    // "ns.attr" is recognized from the second token, before the general path, which would stop at
    // the dot. Only "set" asks for this form.
    if (with_namespace && look().is_op(".")) {
      const Token& ns = expect(Tok::Name);
      Target t;
      t.kind = Target::Kind::Attr;
      t.name = ns.text;
      t.id = intern(t.name);
      t.line = ns.line;
      next();
      t.attr = expect(Tok::Name).text;
      return t;
    }
    // Macro names, parameters and import aliases take one plain name, without tuples.
    if (name_only) {
      const Token& n = expect(Tok::Name);
      Target t;
      t.name = n.text;
      t.id = intern(t.name);
      t.line = n.line;
      return t;
    }
    // Parsing a target as an expression first lets tuples and parentheses share parse_tuple;
    // to_target then rejects what cannot be assigned.
    ExprPtr e = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    return to_target(*e);
  }

  // ---- expressions
  ExprPtr parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

  // Parses "then if test else otherwise". The else part recurses and takes any further conditions,
  // so the loop turns again only after an omitted else: "a if b if c" becomes (a if b) if c. An
  // omitted else leaves otherwise null.
  ExprPtr parse_condexpr() {
    DepthGuard guard(*this);
    int line = cur().line;
    ExprPtr expr1 = parse_or();
    while (skip_name("if")) {
      guard.add();
      auto c = std::make_unique<CondExpr>(line);
      c->test = parse_or();
      if (skip_name("else")) c->otherwise = parse_condexpr();
      c->then = std::move(expr1);
      expr1 = std::move(c);
      line = cur().line;
    }
    return expr1;
  }

  // A left-associative chain: operand (operator operand)*. `op` tells
  // whether the current token is one of the chain's operators, and which.
  template <class Operand, class Op>
  ExprPtr parse_chain(Operand operand, Op op) {
    // The guard starts at 0 because a lone operand adds no level; each operator then adds one.
    DepthGuard guard(*this, 0);
    int line = cur().line;
    ExprPtr left = operand();
    while (auto o = op()) {
      next();
      guard.add();
      // The tree so far becomes the left operand, so "a - b - c" groups as (a - b) - c. The right
      // operand comes from the next tighter level.
      left = std::make_unique<BinaryExpr>(o->first, o->second, std::move(left), operand(), line);
      line = cur().line;
    }
    return left;
  }
  using ChainOp = std::optional<std::pair<Expr::Type, BinOp>>;

  ExprPtr parse_or() {
    return parse_chain([this] { return parse_and(); },
                       [this]() -> ChainOp {
                         // The node type is what sets "or" apart. BinOp::Add merely fills the
                         // second slot, here and for "and".
                         if (cur().is_name("or")) return std::pair{Expr::Type::Or, BinOp::Add};
                         return std::nullopt;
                       });
  }

  ExprPtr parse_and() {
    return parse_chain([this] { return parse_not(); },
                       [this]() -> ChainOp {
                         if (cur().is_name("and")) return std::pair{Expr::Type::And, BinOp::Add};
                         return std::nullopt;
                       });
  }

  // Binds looser than comparisons, so "not a == b" is not (a == b). Repeated "not" is handled by
  // the recursion.
  ExprPtr parse_not() {
    if (cur().is_name("not")) {
      DepthGuard guard(*this);
      int line = next().line;
      return std::make_unique<UnaryExpr>(Expr::Type::Not, parse_not(), line);
    }
    return parse_compare();
  }

  // Collects a run of comparisons in one node: "a < b < c" has first = a and the pairs (<, b) and
  // (<, c), not a comparison of a comparison. With no operator the operand is returned unwrapped.
  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr expr = parse_math1();
    std::unique_ptr<CompareExpr> cmp;
    DepthGuard guard(*this, 0);
    while (true) {
      CmpOp op;
      const Token& t = cur();
      if (t.is_op("=="))
        op = CmpOp::Eq;
      else if (t.is_op("!="))
        op = CmpOp::Ne;
      else if (t.is_op("<"))
        op = CmpOp::Lt;
      else if (t.is_op("<="))
        op = CmpOp::Le;
      else if (t.is_op(">"))
        op = CmpOp::Gt;
      else if (t.is_op(">="))
        op = CmpOp::Ge;
      else if (t.is_name("in"))
        op = CmpOp::In;
      else if (t.is_name("not") && look().is_name("in")) {
        // Takes "not"; the next() shared by all the operators then takes "in".
        next();
        op = CmpOp::NotIn;
      } else
        break;
      next();
      guard.add();
      if (!cmp) {
        cmp = std::make_unique<CompareExpr>(line);
        cmp->first = std::move(expr);
      }
      cmp->ops.emplace_back(op, parse_math1());
      line = cur().line;
    }
    if (!cmp) return expr;
    // The node's line ends up as that of the token after the last operand, replacing the starting
    // line given at construction.
    cmp->line = line;
    return cmp;
  }

  ExprPtr parse_math1() {
    return parse_chain([this] { return parse_concat(); },
                       [this]() -> ChainOp {
                         if (cur().is_op("+")) return std::pair{Expr::Type::Binary, BinOp::Add};
                         if (cur().is_op("-")) return std::pair{Expr::Type::Binary, BinOp::Sub};
                         return std::nullopt;
                       });
  }

  // "~" binds tighter than "+" and "-" but looser than multiplication, so "1 + 2 ~ 3" is 1 + (2 ~
  // 3). A run of them becomes one flat node, and so needs no depth counting.
  ExprPtr parse_concat() {
    int line = cur().line;
    ExprPtr first = parse_math2();
    if (!cur().is_op("~")) return first;
    auto c = std::make_unique<ConcatExpr>(line);
    c->parts.push_back(std::move(first));
    while (skip_op("~")) c->parts.push_back(parse_math2());
    return c;
  }

  ExprPtr parse_math2() {
    return parse_chain([this] { return parse_pow(); },
                       [this]() -> ChainOp {
                         static const std::pair<const char*, BinOp> ops[] = {
                             {"*", BinOp::Mul}, {"/", BinOp::Div}, {"//", BinOp::FloorDiv}, {"%", BinOp::Mod}};
                         for (auto& [text, op] : ops)
                           if (cur().is_op(text)) return std::pair{Expr::Type::Binary, op};
                         return std::nullopt;
                       });
  }

  // Powers group from the left, unlike Python's: "2 ** 3 ** 2" is (2 ** 3) ** 2, which is 64 and
  // not 512. The sign belongs to the operand, so "-2 ** 2" is (-2) ** 2.
  ExprPtr parse_pow() {
    return parse_chain([this] { return parse_unary(true); },
                       [this]() -> ChainOp {
                         if (cur().is_op("**")) return std::pair{Expr::Type::Binary, BinOp::Pow};
                         return std::nullopt;
                       });
  }

  ExprPtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    int line = cur().line;
    ExprPtr node;
    if (cur().is_op("-")) {
      next();
      // Filters are held back from the signed operand and applied to the whole: "-x|abs" is
      // abs(-x). Postfix parts are not held back, so "-x.y" negates x.y.
      node = std::make_unique<UnaryExpr>(Expr::Type::Neg, parse_unary(false), line);
    } else if (cur().is_op("+")) {
      next();
      node = std::make_unique<UnaryExpr>(Expr::Type::Pos, parse_unary(false), line);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  // Parses one literal, name or bracketed expression, without anything that may follow it.
  // Parentheses, lists and dicts come back into the expression parser, and the guard here and in
  // parse_unary counts that nesting.
  ExprPtr parse_primary() {
    DepthGuard guard(*this);
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        ExprPtr node;
        if (t.text == "true" || t.text == "True")
          node = std::make_unique<ConstExpr>(Value(true), line);
        else if (t.text == "false" || t.text == "False")
          node = std::make_unique<ConstExpr>(Value(false), line);
        else if (t.text == "none" || t.text == "None")
          node = std::make_unique<ConstExpr>(Value(nullptr), line);
        else
          node = std::make_unique<NameExpr>(t.text, line);
        // Advances only after the node is built, because t refers to the token being taken.
        next();
        return node;
      }
      case Tok::String: {
        // Adjacent string literals join into one, as in Python: "a" "b" is "ab".
        std::string s = next().text;
        while (cur().type == Tok::String) s += next().text;
        return std::make_unique<ConstExpr>(Value(std::move(s)), line);
      }
      case Tok::Integer: return std::make_unique<ConstExpr>(Value(next().int_value), line);
      case Tok::Float: return std::make_unique<ConstExpr>(Value(next().float_value), line);
      case Tok::Operator:
        if (t.text == "(") {
          next();
          // Explicit parentheses allow the empty tuple. "(a)" is just a, while "(a,)" is a tuple
          // of one.
          auto e = parse_tuple(false, true, {}, true);
          expect_op(")");
          return e;
        }
        if (t.text == "[") return parse_list();
        if (t.text == "{") return parse_dict();
        break;
      default: break;
    }
    fail("unexpected '" + describe(t) + "'", line);
  }

  bool is_tuple_end(const EndTokens& extra) {
    const Token& t = cur();
    if (t.type == Tok::VariableEnd || t.type == Tok::BlockEnd || t.is_op(")")) return true;
    return !extra.empty() && at_end_token(extra);
  }

  // Parses one expression or a comma-separated tuple; the comma makes the tuple. simplified limits
  // the items to primaries, for targets; with_condexpr lets items hold inline conditions;
  // explicit_parens says that "()" is allowed.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const EndTokens& extra_end, bool explicit_parens) {
    int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      // Tested after the comma, which permits a trailing one. For "1," the first turn stores 1 and
      // sets is_tuple, and the second takes the comma and stops, giving a tuple of one.
      if (is_tuple_end(extra_end)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (cur().is_op(","))
        is_tuple = true;
      else
        break;
      line = cur().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      // Nothing was read and there were no parentheses, as in an empty print statement.
      if (!explicit_parens) fail("Expected an expression, got '" + describe(cur()) + "'");
    }
    auto t = std::make_unique<ListExpr>(Expr::Type::Tuple, line);
    t->items = std::move(args);
    return t;
  }

  ExprPtr parse_list() {
    int line = expect_op("[").line;
    auto l = std::make_unique<ListExpr>(Expr::Type::List, line);
    while (!cur().is_op("]")) {
      if (!l->items.empty()) expect_op(",");
      // The second test for the bracket allows a trailing comma. "[,]" still fails, since no comma
      // is expected before the first item.
      if (cur().is_op("]")) break;
      l->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return l;
  }

  ExprPtr parse_dict() {
    int line = expect_op("{").line;
    auto d = std::make_unique<DictExpr>(line);
    while (!cur().is_op("}")) {
      if (!d->items.empty()) expect_op(",");
      if (cur().is_op("}")) break;
      auto key = parse_expression(true);
      expect_op(":");
      d->items.emplace_back(std::move(key), parse_expression(true));
    }
    expect_op("}");
    return d;
  }

  // What may follow an operand: subscripts and calls (postfix), or filters,
  // tests and calls (after the postfix part).
  ExprPtr parse_trailers(ExprPtr node, bool postfix) {
    // Each subscript, call or filter wraps the node once more, so a long chain such as "a.b.c.d"
    // counts towards the depth limit although it is parsed in a loop.
    DepthGuard guard(*this, 0);
    while (true) {
      if (postfix && (cur().is_op(".") || cur().is_op("[")))
        node = parse_subscript(std::move(node));
      else if (!postfix && cur().is_op("|"))
        node = parse_filter(std::move(node), false);
      else if (!postfix && cur().is_name("is"))
        node = parse_test(std::move(node));
      else if (cur().is_op("("))
        node = parse_call(std::move(node));
      else
        break;
      guard.add();
    }
    return node;
  }
  ExprPtr parse_postfix(ExprPtr node) { return parse_trailers(std::move(node), true); }
  // Subscripts are not taken once filters have begun: "x|first[0]" leaves the bracket over, and
  // "(x|first)[0]" is the form that parses.
  ExprPtr parse_filter_expr(ExprPtr node) { return parse_trailers(std::move(node), false); }

  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    int line = t.line;
    if (t.text == ".") {
      // Copied because next() comes before its text is used.
      Token attr = cur();
      if (attr.type == Tok::Name) {
        next();
        return std::make_unique<GetattrExpr>(std::move(node), attr.text, line);
      }
      // A number after the dot is an item lookup, so "row.0" builds the same kind of node as
      // "row[0]".
      if (attr.type != Tok::Integer) fail("expected name or number", attr.line);
      next();
      return std::make_unique<GetitemExpr>(std::move(node), std::make_unique<ConstExpr>(Value(attr.int_value), attr.line),
                                           line);
    }
    std::vector<ExprPtr> args;
    while (!cur().is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    ExprPtr index;
    // One subscript is used as it is. Several, as in "m[1, 2]", become a tuple index, and so does
    // an empty pair of brackets.
    if (args.size() == 1) {
      index = std::move(args[0]);
    } else {
      auto tup = std::make_unique<ListExpr>(Expr::Type::Tuple, line);
      tup->items = std::move(args);
      index = std::move(tup);
    }
    return std::make_unique<GetitemExpr>(std::move(node), std::move(index), line);
  }

  // Reads a plain index or a slice. The slice is told by a ":" after the first expression or in
  // its place. Omitted parts stay null: "[1:]" has only a start, "[::2]" only a step, and "[:]"
  // none of them.
  ExprPtr parse_subscribed() {
    int line = cur().line;
    auto slice = std::make_unique<SliceExpr>(line);
    if (cur().is_op(":")) {
      next();
    } else {
      auto e = parse_expression(true);
      if (!cur().is_op(":")) return e;
      next();
      slice->start = std::move(e);
    }
    if (!cur().is_op(":") && !cur().is_op("]") && !cur().is_op(",")) slice->stop = parse_expression(true);
    if (cur().is_op(":")) {
      next();
      if (!cur().is_op("]") && !cur().is_op(",")) slice->step = parse_expression(true);
    }
    return slice;
  }

  // Sorts the arguments into positional, keyword, "*" and "**" parts and checks their order.
  // Positional ones come first, "*" and "**" may each appear once, and nothing follows "**". "f(a,
  // *b, c=1, **d)" passes, while "f(c=1, a)" does not.
  void parse_call_args(CallArgs& out) {
    const Token& open = expect_op("(");
    int line = open.line;
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!cur().is_op(")")) {
      if (require_comma) {
        expect_op(",");
        // Allows a trailing comma before the closing parenthesis.
        if (cur().is_op(")")) break;
      }
      if (cur().is_op("*")) {
        ensure(!out.star_args && !out.star_kwargs);
        next();
        out.star_args = parse_expression(true);
      } else if (cur().is_op("**")) {
        ensure(!out.star_kwargs);
        next();
        out.star_kwargs = parse_expression(true);
      } else if (cur().type == Tok::Name && look().is_op("=")) {
        ensure(!out.star_kwargs);
        std::string key = next().text;
        next();
        out.keywords.emplace_back(std::move(key), parse_expression(true));
      } else {
        ensure(!out.star_args && !out.star_kwargs && out.keywords.empty());
        out.positional.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
  }

  ExprPtr parse_call(ExprPtr node) {
    auto c = std::make_unique<CallExpr>(cur().line);
    parse_call_args(c->args);
    c->callee = std::move(node);
    return c;
  }

  // Joins the parts into one string, so "x|a.b" looks up a filter named "a.b" and does not read
  // attribute b of a result.
  std::string parse_dotted_name() {
    std::string name = expect(Tok::Name).text;
    while (cur().is_op(".")) {
      next();
      name += "." + expect(Tok::Name).text;
    }
    return name;
  }

  // Wraps node in one filter per "|". With start_inline the first name is read without a "|",
  // after which the loop carries on as usual. A null node is allowed and becomes the first
  // filter's input.
  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    DepthGuard guard(*this, 0);
    while (cur().is_op("|") || start_inline) {
      guard.add();
      if (!start_inline) next();
      int line = cur().line;
      auto f = std::make_unique<FilterExpr>(Expr::Type::Filter, line);
      f->name = parse_dotted_name();
      if (cur().is_op("(")) parse_call_args(f->args);
      f->input = std::move(node);
      node = std::move(f);
      start_inline = false;
    }
    return node;
  }

  // Parses "x is name", with arguments in parentheses or a single bare one, as in "x is
  // divisibleby 3".
  ExprPtr parse_test(ExprPtr node) {
    int line = next().line;
    bool negated = skip_name("not");
    auto t = std::make_unique<FilterExpr>(Expr::Type::Test, line);
    t->name = parse_dotted_name();
    const Token& c = cur();
    if (c.is_op("(")) {
      parse_call_args(t->args);
    } else if ((c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Integer || c.type == Tok::Float ||
                c.is_op("(") || c.is_op("[") || c.is_op("{")) &&
               !c.is_name("else") && !c.is_name("or") && !c.is_name("and")) {
      // A second "is" would otherwise be read as the bare argument.
      if (c.is_name("is")) fail("You cannot chain multiple tests with is");
      // A bare argument is a primary with its subscripts and calls, without operators: in "n is
      // divisibleby 3 and ok", the argument is 3 and "and" goes on with the outer expression.
      auto arg = parse_postfix(parse_primary());
      t->args.positional.push_back(std::move(arg));
    }
    t->input = std::move(node);
    // "x is not defined" becomes not (x is defined), so the test itself needs no negated form.
    if (negated) return std::make_unique<UnaryExpr>(Expr::Type::Not, std::move(t), line);
    return t;
  }

  TokenStream& toks_;
  const std::string& name_;
  // Awaited end tags, innermost last; used only for error messages.
  std::vector<EndTokens> end_stack_;
  // Tags of the statements being parsed, innermost last.
  std::vector<std::string> tag_stack_;
  // Points to blocks owned by the tree, also used to find duplicate names.
  std::vector<const BlockStmt*> blocks_;
  bool extends_ = false;
  int depth_ = 0;
};

// Calls fn(child) for each sub-expression of `e`, in evaluation order.
template <class Fn>
void for_each_child(Expr& e, Fn fn) {
  auto each_arg = [&](CallArgs& a) {
    for (auto& x : a.positional) fn(x.get());
    for (auto& [k, x] : a.keywords) fn(x.get());
    if (a.star_args) fn(a.star_args.get());
    if (a.star_kwargs) fn(a.star_kwargs.get());
  };
  // For children that may be absent, such as the parts of a slice, so that fn is not given a null
  // for them.
  auto maybe = [&](ExprPtr& x) {
    if (x) fn(x.get());
  };
  switch (e.type) {
    case Expr::Type::Const:
    case Expr::Type::Name: break;
    case Expr::Type::Getattr: fn(static_cast<GetattrExpr&>(e).obj.get()); break;
    case Expr::Type::Getitem: {
      auto& g = static_cast<GetitemExpr&>(e);
      fn(g.obj.get());
      fn(g.index.get());
      break;
    }
    case Expr::Type::Slice: {
      auto& sl = static_cast<SliceExpr&>(e);
      maybe(sl.start);
      maybe(sl.stop);
      maybe(sl.step);
      break;
    }
    case Expr::Type::Call: {
      auto& c = static_cast<CallExpr&>(e);
      fn(c.callee.get());
      each_arg(c.args);
      break;
    }
    case Expr::Type::Filter:
    case Expr::Type::Test: {
      auto& f = static_cast<FilterExpr&>(e);
      // Null for the innermost filter of a "set" or "filter" block, whose input is the block's
      // body.
      maybe(f.input);
      each_arg(f.args);
      break;
    }
    case Expr::Type::Neg:
    case Expr::Type::Pos:
    case Expr::Type::Not: fn(static_cast<UnaryExpr&>(e).operand.get()); break;
    case Expr::Type::Binary:
    case Expr::Type::And:
    case Expr::Type::Or: {
      auto& b = static_cast<BinaryExpr&>(e);
      fn(b.left.get());
      fn(b.right.get());
      break;
    }
    case Expr::Type::Compare: {
      auto& c = static_cast<CompareExpr&>(e);
      fn(c.first.get());
      for (auto& [op, x] : c.ops) fn(x.get());
      break;
    }
    case Expr::Type::Concat:
      for (auto& p : static_cast<ConcatExpr&>(e).parts) fn(p.get());
      break;
    case Expr::Type::Cond: {
      auto& c = static_cast<CondExpr&>(e);
      fn(c.test.get());
      fn(c.then.get());
      maybe(c.otherwise);
      break;
    }
    case Expr::Type::List:
    case Expr::Type::Tuple:
      for (auto& p : static_cast<ListExpr&>(e).items) fn(p.get());
      break;
    case Expr::Type::Dict:
      for (auto& [k, v] : static_cast<DictExpr&>(e).items) {
        fn(k.get());
        fn(v.get());
      }
      break;
  }
}

// Resolves filter and test names and records which special names macros use.
// An unknown filter or test is an error at once, except inside an "if"
// statement or an inline if-expression (outside any loop, macro or block
// nested in it), where it only fails when evaluated.
class Resolver {
 public:
  Resolver(const FilterResolver& r, const std::string& name) : r_(r), name_(name) {}

  void body(Body& b, bool soft) {
    for (auto& s : b) stmt(*s, soft);
  }

 private:
  // soft means that an unknown filter or test is left unresolved here and not reported. A null
  // expression is accepted, so callers need not check optional parts.
  void expr(Expr* e, bool soft) {
    if (!e) return;
    if (e->type == Expr::Type::Name && !macro_stack_.empty()) {
      auto& n = static_cast<NameExpr&>(*e);
      // All enclosing macros are marked, not just the innermost, since a name read in a nested
      // macro or call block may refer to the outer one's value.
      for (MacroStmt* m : macro_stack_) {
        if (n.name == "caller") m->uses_caller = true;
        if (n.name == "varargs") m->uses_varargs = true;
        if (n.name == "kwargs") m->uses_kwargs = true;
      }
    }
    // Inside an inline if-expression an unknown filter only fails when used.
    bool child_soft = soft || e->type == Expr::Type::Cond;
    // Children go first, so in "x|a|b" with both filters unknown the error names a, the one that
    // would run first.
    for_each_child(*e, [&](Expr* c) { expr(c, child_soft); });
    if (e->type == Expr::Type::Filter || e->type == Expr::Type::Test) {
      auto* f = static_cast<FilterExpr*>(e);
      bool is_filter = e->type == Expr::Type::Filter;
      if (is_filter)
        f->filter = r_.filter(f->name);
      else
        f->test = r_.test(f->name);
      if (!f->filter && !f->test && !soft)
        throw TemplateError(std::string("No ") + (is_filter ? "filter" : "test") + " named '" + f->name + "'.",
                            name_, f->line);
    }
  }

  void macro(MacroStmt& m) {
    // Pushed before the defaults are visited, so a default that reads "caller" marks this macro
    // too.
    macro_stack_.push_back(&m);
    for (auto& p : m.params) expr(p.default_value.get(), false);
    body(m.body, false);
    macro_stack_.pop_back();
  }

  void stmt(Stmt& s, bool soft) {
    switch (s.type) {
      case Stmt::Type::Text: break;
      case Stmt::Type::Print: expr(static_cast<PrintStmt&>(s).expr.get(), soft); break;
      case Stmt::Type::If: {
        auto& i = static_cast<IfStmt&>(s);
        for (auto& [test, b] : i.branches) {
          // The condition is treated as softly as the bodies, so "if x|nope" is not reported here.
          expr(test.get(), true);
          body(b, true);
        }
        body(i.otherwise, true);
        break;
      }
      case Stmt::Type::For: {
        auto& f = static_cast<ForStmt&>(s);
        expr(f.iter.get(), soft);
        // The iterable keeps the outer softness, while the filter and both bodies are strict
        // again, even in a loop that stands inside an "if".
        expr(f.filter.get(), false);
        body(f.body, false);
        body(f.otherwise, false);
        break;
      }
      case Stmt::Type::Set: expr(static_cast<SetStmt&>(s).value.get(), soft); break;
      case Stmt::Type::SetBlock: {
        auto& b = static_cast<SetBlockStmt&>(s);
        body(b.body, false);
        expr(b.filter.get(), false);
        break;
      }
      case Stmt::Type::Macro: macro(static_cast<MacroStmt&>(s)); break;
      case Stmt::Type::CallBlock: {
        auto& c = static_cast<CallBlockStmt&>(s);
        // The call is visited before the block is pushed as a macro, so "caller" in the call
        // expression counts only for the macros around it.
        expr(c.call.get(), soft);
        macro(c);
        break;
      }
      case Stmt::Type::FilterBlock: {
        auto& f = static_cast<FilterBlockStmt&>(s);
        body(f.body, false);
        expr(f.filter.get(), false);
        break;
      }
      case Stmt::Type::With: {
        auto& w = static_cast<WithStmt&>(s);
        // The assigned values keep the outer softness; the body is strict.
        for (auto& [t, e] : w.assignments) expr(e.get(), soft);
        body(w.body, false);
        break;
      }
      case Stmt::Type::Include:
      case Stmt::Type::Import:
      case Stmt::Type::FromImport:
      case Stmt::Type::Extends: expr(static_cast<IncludeStmt&>(s).tmpl.get(), soft); break;
      case Stmt::Type::Block: body(static_cast<BlockStmt&>(s).body, false); break;
    }
  }

  const FilterResolver& r_;
  const std::string& name_;
  std::vector<MacroStmt*> macro_stack_;
};

// Works out, scope by scope, which assigned names start out undefined. Each
// scope (template top level, loop body, macro, call block, set and filter
// blocks, with, block) records the names it reads and assigns in order; a
// name whose first use is an assignment and that no enclosing scope knows is
// undefined until assigned, even when the render context has it. "if"
// statements share their scope; a name assigned in only some branches
// keeps reading through to the context.
class ScopeAnalyzer {
 public:
  // Each scope's own level is analyzed in full before the scopes nested in it, because a nested
  // lookup has to see all names of its parents. A name set after a loop at the top level is thus
  // already known to the loop body.
  void analyze(ParsedTemplate& t) {
    Symbols root(nullptr);
    for (auto& st : t.body) stmt(*st, root);
    finish(root, t.scope);
    nested(t.body, root);
  }

 private:
  // How a scope first meets a name: bound on entry, read through to the context, assigned while an
  // enclosing scope knows it, or assigned with no one knowing it. Only the last reaches the
  // result, but the others keep a later assignment from being counted as the first use.
  enum class Ref : uint8_t { Param, Resolve, Alias, Undefined };

  // The names of one scope. parent points to a scope further up the call stack, so a Symbols must
  // not outlive the call that made it.
  struct Symbols {
    explicit Symbols(const Symbols* p) : parent(p) {}
    const Symbols* parent;
    std::map<std::string, Ref> refs;
    std::set<std::string> stores;

    bool find_ref(const std::string& n) const {
      for (const Symbols* s = this; s; s = s->parent)
        if (s->refs.count(n)) return true;
      return false;
    }
    // A read leaves no entry when this scope or one around it already knows the name.
    void load(const std::string& n) {
      if (!find_ref(n)) refs[n] = Ref::Resolve;
    }
    void store(const std::string& n) {
      stores.insert(n);
      // The first use decides. Printing x and then setting it keeps x as a context read; setting
      // it first makes it undefined until then.
      if (refs.count(n)) return;
      refs[n] = parent && parent->find_ref(n) ? Ref::Alias : Ref::Undefined;
    }
    // Replaces whatever the scope had recorded for the name, so it can also be called after the
    // body was read.
    void param(const std::string& n) {
      stores.insert(n);
      refs[n] = Ref::Param;
    }
    // Merges the copies made for the branches of an "if" back into this scope. A name newly
    // assigned in only some of them goes back to reading from outside, because the branch taken
    // may not assign it.
    void branch_update(const std::vector<Symbols>& branches) {
      std::map<std::string, size_t> counts;
      // Names assigned before the "if" are left out, since they have a value whichever branch
      // runs.
      for (auto& b : branches)
        for (auto& t : b.stores)
          if (!stores.count(t)) ++counts[t];
      for (auto& b : branches) {
        for (auto& [k, v] : b.refs) refs[k] = v;
        stores.insert(b.stores.begin(), b.stores.end());
      }
      for (auto& [name, n] : counts) {
        // Assigned in all branches: the reference copied from the last one stands.
        if (n == branches.size()) continue;
        refs[name] = parent && parent->find_ref(name) ? Ref::Alias : Ref::Resolve;
      }
    }
  };

  static void finish(const Symbols& s, ScopeLocals& out) {
    for (auto& [name, ref] : s.refs)
      if (ref == Ref::Undefined) out.undefined.emplace_back(intern(name), std::make_shared<const std::string>(name));
  }

  // Reads and assignments of one scope's own level.
  void expr(const Expr* e, Symbols& s) {
    if (!e) return;
    if (e->type == Expr::Type::Name) s.load(static_cast<const NameExpr*>(e)->name);
    // for_each_child takes a non-const expression, but this callback only reads, so the cast
    // changes nothing.
    for_each_child(const_cast<Expr&>(*e), [&](Expr* c) { expr(c, s); });
  }

  void target(const Target& t, Symbols& s, bool param) {
    switch (t.kind) {
      case Target::Kind::Name:
        if (param)
          s.param(t.name);
        else
          s.store(t.name);
        break;
      // Setting "ns.attr" reads ns and does not assign it, so ns is not made undefined.
      case Target::Kind::Attr: s.load(t.name); break;
      case Target::Kind::Tuple:
        for (auto& i : t.items) target(i, s, param);
        break;
    }
  }

  // One if/elif/else chain, from branch `i` on, as nested if nodes.
  void if_chain(const IfStmt& st, size_t i, Symbols& s) {
    // The condition is read in the scope itself, before the copies, so its names are known to
    // every branch.
    expr(st.branches[i].first.get(), s);
    auto branch = [&](auto visit) {
      Symbols copy = s;
      visit(copy);
      return copy;
    };
    // There are three results at each level: the body, the elif chain and the else. A name set in
    // the body and the else with no elif counts 2 of 3 and still reads through; set in the body,
    // one elif and the else, it counts 3 of 3.
    std::vector<Symbols> results;
    results.push_back(branch([&](Symbols& c) {
      for (auto& x : st.branches[i].second) stmt(*x, c);
    }));
    if (i == 0) {
      results.push_back(branch([&](Symbols& c) {
        if (st.branches.size() > 1) if_chain(st, 1, c);
      }));
      results.push_back(branch([&](Symbols& c) {
        for (auto& x : st.otherwise) stmt(*x, c);
      }));
    } else {
      // An elif: its own elif is the next one, and it has no else of its own.
      results.push_back(branch([&](Symbols& c) {
        if (i + 1 < st.branches.size()) if_chain(st, i + 1, c);
      }));
      results.push_back(branch([](Symbols&) {}));
    }
    s.branch_update(results);
  }

  // Records only what a statement does to the scope it stands in. Bodies with a scope of their own
  // are left to nested_stmt, so a loop contributes just its iterable here.
  void stmt(const Stmt& st, Symbols& s) {
    switch (st.type) {
      case Stmt::Type::Text: break;
      case Stmt::Type::Print: expr(static_cast<const PrintStmt&>(st).expr.get(), s); break;
      case Stmt::Type::If: if_chain(static_cast<const IfStmt&>(st), 0, s); break;
      case Stmt::Type::For: expr(static_cast<const ForStmt&>(st).iter.get(), s); break;
      case Stmt::Type::Set: {
        auto& a = static_cast<const SetStmt&>(st);
        // The value is read before the target is stored, so "set x = x" takes x from the context.
        expr(a.value.get(), s);
        target(a.target, s, false);
        break;
      }
      case Stmt::Type::SetBlock: target(static_cast<const SetBlockStmt&>(st).target, s, false); break;
      case Stmt::Type::Macro: s.store(static_cast<const MacroStmt&>(st).name); break;
      case Stmt::Type::CallBlock: expr(static_cast<const CallBlockStmt&>(st).call.get(), s); break;
      case Stmt::Type::FilterBlock: expr(static_cast<const FilterBlockStmt&>(st).filter.get(), s); break;
      case Stmt::Type::With:
        // The values are read in the outer scope, while the targets belong to the inner one.
        for (auto& [t, e] : static_cast<const WithStmt&>(st).assignments) expr(e.get(), s);
        break;
      case Stmt::Type::Include:
      case Stmt::Type::Extends: expr(static_cast<const IncludeStmt&>(st).tmpl.get(), s); break;
      case Stmt::Type::Import: {
        auto& i = static_cast<const IncludeStmt&>(st);
        expr(i.tmpl.get(), s);
        s.store(i.alias);
        break;
      }
      case Stmt::Type::FromImport: {
        auto& i = static_cast<const IncludeStmt&>(st);
        expr(i.tmpl.get(), s);
        // Only the alias becomes a name here; "import a as b" says nothing about a.
        for (auto& [name, alias] : i.names) s.store(alias);
        break;
      }
      case Stmt::Type::Block: break;
    }
  }

  // The scopes nested in a body whose own level was analyzed into `s`.
  void nested(Body& body, const Symbols& s) {
    for (auto& st : body) nested_stmt(*st, s);
  }

  void macro_scope(MacroStmt& m, const Symbols& parent) {
    Symbols s(&parent);
    // All parameters are bound before any default is read, so in "m(a, b=a)" the default refers to
    // the parameter and not to an outer a.
    for (auto& p : m.params) s.param(p.name);
    for (auto& p : m.params) expr(p.default_value.get(), s);
    for (auto& st : m.body) stmt(*st, s);
    // The flags come from the Resolver pass, which must have run. These names are filled in on a
    // call and so are not undefined, whatever the body recorded for them.
    if (m.uses_caller) s.param("caller");
    if (m.uses_kwargs) s.param("kwargs");
    if (m.uses_varargs) s.param("varargs");
    finish(s, m.scope);
    nested(m.body, s);
  }

  void nested_stmt(Stmt& st, const Symbols& parent) {
    switch (st.type) {
      case Stmt::Type::If: {
        auto& i = static_cast<IfStmt&>(st);
        // Branches have no scope of their own, so their nested scopes hang directly under the
        // enclosing one.
        for (auto& [test, body] : i.branches) nested(body, parent);
        nested(i.otherwise, parent);
        break;
      }
      // A loop has up to three sibling scopes. The body knows the targets and "loop", the else
      // body knows neither, and the filter knows only the targets.
      case Stmt::Type::For: {
        auto& f = static_cast<ForStmt&>(st);
        Symbols body(&parent);
        target(f.target, body, true);
        for (auto& x : f.body) stmt(*x, body);
        // Bound by the loop itself, so an assignment to "loop" in the body does not make it
        // undefined on entry.
        body.param("loop");
        finish(body, f.body_scope);
        nested(f.body, body);
        Symbols other(&parent);
        for (auto& x : f.otherwise) stmt(*x, other);
        finish(other, f.else_scope);
        nested(f.otherwise, other);
        if (f.filter) {
          Symbols test(&parent);
          target(f.target, test, true);
          expr(f.filter.get(), test);
          finish(test, f.filter_scope);
        }
        break;
      }
      case Stmt::Type::Macro:
      case Stmt::Type::CallBlock: macro_scope(static_cast<MacroStmt&>(st), parent); break;
      case Stmt::Type::SetBlock: {
        auto& b = static_cast<SetBlockStmt&>(st);
        Symbols s(&parent);
        for (auto& x : b.body) stmt(*x, s);
        finish(s, b.scope);
        nested(b.body, s);
        break;
      }
      case Stmt::Type::FilterBlock: {
        auto& b = static_cast<FilterBlockStmt&>(st);
        Symbols s(&parent);
        for (auto& x : b.body) stmt(*x, s);
        // The filter's arguments are read after the body, so a name the body sets first counts as
        // assigned when an argument uses it.
        expr(b.filter.get(), s);
        finish(s, b.scope);
        nested(b.body, s);
        break;
      }
      case Stmt::Type::With: {
        auto& w = static_cast<WithStmt&>(st);
        Symbols s(&parent);
        // Targets enter as bound names, so an assignment to one of them in the body does not make
        // it start undefined.
        for (auto& [t, e] : w.assignments) target(t, s, true);
        for (auto& x : w.body) stmt(*x, s);
        finish(s, w.scope);
        nested(w.body, s);
        break;
      }
      case Stmt::Type::Block: {
        // A block sees the render context, not the scopes around it.
        auto& b = static_cast<BlockStmt&>(st);
        // With no parent, a name that only the template around the block assigns counts as unknown
        // here: setting it first in the block makes it undefined until then.
        Symbols s(nullptr);
        for (auto& x : b.body) stmt(*x, s);
        finish(s, b.scope);
        nested(b.body, s);
        break;
      }
      default: break;
    }
  }
};

}  // namespace

// Parses and checks one template, throwing TemplateError on bad input. The token stream and the
// parser live only for this call.
std::shared_ptr<ParsedTemplate> parse_template(std::string_view source, const LexOptions& options,
                                               const std::string& name, const FilterResolver& resolver) {
  TokenStream tokens(source, options, name);
  auto tmpl = Parser(tokens, name).run();
  // Starts strict at the top level, and has to come before the scope analysis, which reads the
  // macro flags set here.
  Resolver(resolver, name).body(tmpl->body, false);
  ScopeAnalyzer().analyze(*tmpl);
  return tmpl;
}

}  // namespace zelvorn::jinja
