// The syntax tree of a parsed template.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace zelvorn::jinja {

class Renderer;
using FilterFn = Value (*)(Renderer&, const Value&, const Args&);
using TestFn = bool (*)(Renderer&, const Value&, const Args&);
struct FilterEntry;
struct TestEntry;

// Process-wide numbering of variable names, so that scopes compare integers.
uint32_t intern(std::string_view name);
// Which value types have a method of this name (kStrMethod | kDictMethod | ...).
constexpr uint8_t kStrMethod = 1, kDictMethod = 2, kListMethod = 4, kTupleMethod = 8, kLoopMethod = 16;
uint8_t method_mask(std::string_view name);

struct Expr {
  enum class Type : uint8_t {
    Const,
    Name,
    Getattr,
    Getitem,
    Slice,
    Call,
    Filter,
    Test,
    Neg,
    Pos,
    Not,
    Binary,
    And,
    Or,
    Compare,
    Concat,
    Cond,
    List,
    Tuple,
    Dict,
  };
  Expr(Type t, int l) : type(t), line(l) {}
  virtual ~Expr() = default;
  Type type;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct ConstExpr : Expr {
  ConstExpr(Value v, int l) : Expr(Type::Const, l), value(std::move(v)) {}
  Value value;
};

struct NameExpr : Expr {
  NameExpr(std::string n, int l)
      : Expr(Type::Name, l), name(std::move(n)), id(intern(name)), shared_name(std::make_shared<const std::string>(name)) {}
  std::string name;
  uint32_t id;
  std::shared_ptr<const std::string> shared_name;  // for undefined values
};

struct GetattrExpr : Expr {
  GetattrExpr(ExprPtr o, std::string a, int l)
      : Expr(Type::Getattr, l),
        obj(std::move(o)),
        attr(std::move(a)),
        shared_attr(std::make_shared<const std::string>(attr)),
        methods(method_mask(attr)) {}
  ExprPtr obj;
  std::string attr;
  std::shared_ptr<const std::string> shared_attr;  // for undefined values
  uint8_t methods;                                 // method_mask(attr)
  // Where the key was found last time in a mapping from the data: records
  // met by one expression usually share their layout. Only a hint.
  mutable std::atomic<uint32_t> slot{0};
};

struct GetitemExpr : Expr {
  GetitemExpr(ExprPtr o, ExprPtr i, int l) : Expr(Type::Getitem, l), obj(std::move(o)), index(std::move(i)) {}
  ExprPtr obj;
  ExprPtr index;  // may be a SliceExpr
};

struct SliceExpr : Expr {
  explicit SliceExpr(int l) : Expr(Type::Slice, l) {}
  ExprPtr start, stop, step;  // each may be null
};

struct CallArgs {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  ExprPtr star_args;    // *args
  ExprPtr star_kwargs;  // **kwargs
};

struct CallExpr : Expr {
  explicit CallExpr(int l) : Expr(Type::Call, l) {}
  ExprPtr callee;
  CallArgs args;
};

// A filter or test application. `input` is null for the filter of a
// filter block or set block, whose input is the block's output.
struct FilterExpr : Expr {
  FilterExpr(Type t, int l) : Expr(t, l) {}
  ExprPtr input;
  std::string name;
  CallArgs args;
  const FilterEntry* filter = nullptr;  // resolved after parsing
  const TestEntry* test = nullptr;
};

struct UnaryExpr : Expr {
  UnaryExpr(Type t, ExprPtr o, int l) : Expr(t, l), operand(std::move(o)) {}
  ExprPtr operand;
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct BinaryExpr : Expr {
  BinaryExpr(Type t, BinOp o, ExprPtr a, ExprPtr b, int l)
      : Expr(t, l), op(o), left(std::move(a)), right(std::move(b)) {}
  BinOp op;  // for Type::Binary
  ExprPtr left, right;
};

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct CompareExpr : Expr {
  explicit CompareExpr(int l) : Expr(Type::Compare, l) {}
  ExprPtr first;
  std::vector<std::pair<CmpOp, ExprPtr>> ops;
};

struct ConcatExpr : Expr {
  explicit ConcatExpr(int l) : Expr(Type::Concat, l) {}
  std::vector<ExprPtr> parts;
};

struct CondExpr : Expr {
  explicit CondExpr(int l) : Expr(Type::Cond, l) {}
  ExprPtr test, then, otherwise;  // otherwise may be null
};

struct ListExpr : Expr {
  ListExpr(Type t, int l) : Expr(t, l) {}  // List or Tuple
  std::vector<ExprPtr> items;
};

struct DictExpr : Expr {
  explicit DictExpr(int l) : Expr(Type::Dict, l) {}
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

// Left side of an assignment: a name, a tuple of targets or namespace.attr.
struct Target {
  enum class Kind : uint8_t { Name, Tuple, Attr };
  Kind kind = Kind::Name;
  std::string name;
  uint32_t id = 0;
  std::string attr;
  std::vector<Target> items;
  int line = 0;
};

// Names that a scope assigns before (or without) reading them, and that no
// enclosing scope knows: they are undefined in the scope until assigned, and
// do not fall back to the render context.
struct ScopeLocals {
  std::vector<std::pair<uint32_t, std::shared_ptr<const std::string>>> undefined;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  enum class Type : uint8_t {
    Text,
    Print,
    If,
    For,
    Set,
    SetBlock,
    Macro,
    CallBlock,
    FilterBlock,
    With,
    Include,
    Import,
    FromImport,
    Block,
    Extends,
  };
  Stmt(Type t, int l) : type(t), line(l) {}
  virtual ~Stmt() = default;
  Type type;
  int line;
};

struct TextStmt : Stmt {
  TextStmt(std::string t, int l) : Stmt(Type::Text, l), text(std::move(t)) {}
  std::string text;
};

struct PrintStmt : Stmt {
  PrintStmt(ExprPtr e, int l) : Stmt(Type::Print, l), expr(std::move(e)) {}
  ExprPtr expr;
};

struct IfStmt : Stmt {
  explicit IfStmt(int l) : Stmt(Type::If, l) {}
  std::vector<std::pair<ExprPtr, Body>> branches;  // if and elifs
  Body otherwise;
};

struct ForStmt : Stmt {
  explicit ForStmt(int l) : Stmt(Type::For, l) {}
  Target target;
  ExprPtr iter;
  ExprPtr filter;  // inline "if"
  bool recursive = false;
  Body body, otherwise;
  ScopeLocals body_scope, else_scope, filter_scope;
};

struct SetStmt : Stmt {
  explicit SetStmt(int l) : Stmt(Type::Set, l) {}
  Target target;
  ExprPtr value;
};

struct SetBlockStmt : Stmt {
  explicit SetBlockStmt(int l) : Stmt(Type::SetBlock, l) {}
  Target target;
  ExprPtr filter;  // chain of FilterExpr with a null innermost input, or null
  Body body;
  ScopeLocals scope;
};

struct Param {
  std::string name;
  uint32_t id = 0;
  ExprPtr default_value;  // may be null
};

struct MacroStmt : Stmt {
  MacroStmt(Type t, int l) : Stmt(t, l) {}  // Macro, or the body of a CallBlock
  std::string name;
  uint32_t id = 0;
  std::vector<Param> params;
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
  ScopeLocals scope;
};

struct CallBlockStmt : MacroStmt {
  explicit CallBlockStmt(int l) : MacroStmt(Type::CallBlock, l) {}
  std::unique_ptr<CallExpr> call;
};

struct FilterBlockStmt : Stmt {
  explicit FilterBlockStmt(int l) : Stmt(Type::FilterBlock, l) {}
  ExprPtr filter;  // chain of FilterExpr with a null innermost input
  Body body;
  ScopeLocals scope;
};

struct WithStmt : Stmt {
  explicit WithStmt(int l) : Stmt(Type::With, l) {}
  std::vector<std::pair<Target, ExprPtr>> assignments;
  Body body;
  ScopeLocals scope;
};

struct IncludeStmt : Stmt {
  IncludeStmt(Type t, int l) : Stmt(t, l) {}  // Include, Import, FromImport or Extends
  ExprPtr tmpl;
  bool ignore_missing = false;
  bool with_context = true;
  std::string alias;  // import ... as alias
  uint32_t alias_id = 0;
  std::vector<std::pair<std::string, std::string>> names;  // from-import: name, alias
};

struct BlockStmt : Stmt {
  explicit BlockStmt(int l) : Stmt(Type::Block, l) {}
  std::string name;
  bool scoped = false;
  Body body;
  ScopeLocals scope;
};

}  // namespace zelvorn::jinja
