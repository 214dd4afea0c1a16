// A parser for the HCL native syntax, producing a body tree.
//
//   KELVRA_ASSIGN_OR_RETURN(hcl::Body body, hcl::parse(text));
//   for (const hcl::Structure& s : body.structures) { ... }
//
// The tree keeps every expression as written: nothing is evaluated, variables are not resolved and
// templates keep their source text next to their decoded parts. Malformed input yields an Error
// whose message is "{line}:{column}: {what}" (both 1-based, the column counted in characters);
// the parser never recurses without bound (nesting is limited to kMaxNesting levels) and rejects
// input that is not valid UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace kelvra::platform::hcl {

// Deepest nesting of blocks, brackets, parentheses, templates and operators that parse() accepts.
inline constexpr int kMaxNesting = 256;

// A heap-held value with value semantics, so that the recursive tree stays copyable.
template <typename T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(runtime/explicit)
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;  // never null, except after being moved from
};

struct Position {
  int line = 1;
  int column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Expression;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

struct Bool {
  bool value = false;
  friend bool operator==(const Bool&, const Bool&) = default;
};

// A numeric literal. Integers that fit are kept exactly: non-negative ones as unsigned, negative
// ones (a "-" applied directly to a literal) as signed; everything else (a fraction, an exponent,
// or an integer beyond 64 bits) as a double, which may be infinite for huge exponents.
struct Number {
  std::variant<std::uint64_t, std::int64_t, double> value;
  friend bool operator==(const Number&, const Number&) = default;
};

// A quoted string without interpolations or directives; escapes are decoded.
struct String {
  std::string value;
  friend bool operator==(const String&, const String&) = default;
};

struct Array {
  std::vector<Expression> elements;
  friend bool operator==(const Array&, const Array&) = default;
};

// An object key: a bare identifier, or any other expression (a quoted string, a parenthesised
// expression, a number...).
struct ObjectKey {
  std::variant<std::string, Box<Expression>> value;
  bool is_identifier() const { return value.index() == 0; }
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

struct ObjectItem;

struct Object {
  std::vector<ObjectItem> items;  // in document order; repeated keys are all kept
  friend bool operator==(const Object&, const Object&) = default;
};

// One directive tag of a template: "%{ if x }", "%{ else }", "%{ endif }",
// "%{ for k, v in xs }" or "%{ endfor }".
struct TemplateDirective {
  enum class Kind { kIf, kElse, kEndIf, kFor, kEndFor };
  Kind kind = Kind::kIf;
  std::string key_var;                        // kFor with two names: the first one
  std::string value_var;                      // kFor: the (last) name
  std::optional<Box<Expression>> expression;  // kIf: the condition; kFor: the collection
  friend bool operator==(const TemplateDirective&, const TemplateDirective&) = default;
};

struct TemplatePart {
  enum class Kind { kLiteral, kInterpolation, kDirective };
  Kind kind = Kind::kLiteral;
  // kLiteral: the decoded text (escapes applied, "$${" and "%%{" turned into "${" and "%{",
  // indentation of an indented heredoc removed). kInterpolation and kDirective: the source text of
  // the whole sequence as written, "${" or "%{" to "}" included.
  std::string text;
  std::optional<Box<Expression>> expression;   // kInterpolation only
  std::optional<TemplateDirective> directive;  // kDirective only
  bool strip_left = false;                     // "${~" or "%{~"
  bool strip_right = false;                    // "~}"
  friend bool operator==(const TemplatePart&, const TemplatePart&) = default;
};

// A quoted string holding interpolations or directives, or any heredoc.
struct TemplateExpr {
  enum class Form { kQuoted, kHeredoc };
  Form form = Form::kQuoted;
  // Exactly as written: the text between the quotes (escapes not decoded), or the lines of a
  // heredoc between its opening line and its closing marker (indentation kept, each line with its
  // newline).
  std::string source;
  std::vector<TemplatePart> parts;
  std::string heredoc_marker;     // kHeredoc: the delimiter word
  bool heredoc_indented = false;  // kHeredoc: written "<<-"
  friend bool operator==(const TemplateExpr&, const TemplateExpr&) = default;
};

struct Variable {
  std::string name;
  friend bool operator==(const Variable&, const Variable&) = default;
};

// One step of a traversal.
struct TraversalOperator {
  enum class Kind {
    kGetAttr,      // .name
    kLegacyIndex,  // .0
    kIndex,        // [expression]
    kAttrSplat,    // .*
    kFullSplat,    // [*]
  };
  Kind kind = Kind::kGetAttr;
  std::string name;                      // kGetAttr
  std::uint64_t legacy_index = 0;        // kLegacyIndex
  std::optional<Box<Expression>> index;  // kIndex
  friend bool operator==(const TraversalOperator&, const TraversalOperator&) = default;
};

struct Traversal {
  Box<Expression> expr;
  std::vector<TraversalOperator> operators;  // never empty
  friend bool operator==(const Traversal&, const Traversal&) = default;
};

struct FuncCall {
  std::vector<std::string> name_space;  // "a::b::f(...)" gives {"a", "b"}; empty for "f(...)"
  std::string name;
  std::vector<Expression> args;
  bool expand_final = false;  // the last argument is followed by "..."
  friend bool operator==(const FuncCall&, const FuncCall&) = default;
};

struct Parenthesis {
  Box<Expression> inner;
  friend bool operator==(const Parenthesis&, const Parenthesis&) = default;
};

struct Conditional {
  Box<Expression> condition;
  Box<Expression> true_expr;
  Box<Expression> false_expr;
  friend bool operator==(const Conditional&, const Conditional&) = default;
};

enum class UnaryOperator { kNegate, kNot };

struct UnaryOp {
  UnaryOperator op = UnaryOperator::kNegate;
  Box<Expression> expr;
  friend bool operator==(const UnaryOp&, const UnaryOp&) = default;
};

enum class BinaryOperator {
  kMul,
  kDiv,
  kMod,
  kAdd,
  kSub,
  kLess,
  kLessEq,
  kGreater,
  kGreaterEq,
  kEq,
  kNotEq,
  kAnd,
  kOr,
};

struct BinaryOp {
  Box<Expression> lhs;
  BinaryOperator op = BinaryOperator::kAdd;
  Box<Expression> rhs;
  friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
};

// "[for k, v in coll : value if cond]" or "{for k, v in coll : key => value... if cond}".
struct ForExpr {
  std::string key_var;  // empty when only one name is given
  std::string value_var;
  Box<Expression> collection;
  std::optional<Box<Expression>> key_expr;  // set exactly for the object form
  Box<Expression> value_expr;
  bool grouping = false;  // "..." after the value (object form only)
  std::optional<Box<Expression>> condition;
  friend bool operator==(const ForExpr&, const ForExpr&) = default;
};

// The kinds in the order of Expression::value's alternatives.
enum class ExpressionKind {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kTemplate,
  kVariable,
  kTraversal,
  kFuncCall,
  kParenthesis,
  kConditional,
  kUnaryOp,
  kBinaryOp,
  kFor,
};

struct Expression {
  std::variant<Null, Bool, Number, String, Array, Object, TemplateExpr, Variable, Traversal,
               FuncCall, Parenthesis, Conditional, UnaryOp, BinaryOp, ForExpr>
      value;

  ExpressionKind kind() const { return static_cast<ExpressionKind>(value.index()); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Expression&, const Expression&) = default;
};

struct ObjectItem {
  ObjectKey key;
  Expression value;
  friend bool operator==(const ObjectItem&, const ObjectItem&) = default;
};

struct Structure;

// An ordered list of attributes and blocks, as written.
struct Body {
  std::vector<Structure> structures;
  friend bool operator==(const Body&, const Body&) = default;
};

struct Attribute {
  std::string key;
  Expression expr;
  Position pos;  // of the key
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct BlockLabel {
  enum class Kind { kIdentifier, kString };
  Kind kind = Kind::kIdentifier;
  std::string value;  // a string label's decoded text
  friend bool operator==(const BlockLabel&, const BlockLabel&) = default;
};

struct Block {
  std::string identifier;
  std::vector<BlockLabel> labels;
  Body body;
  Position pos;  // of the identifier
  friend bool operator==(const Block&, const Block&) = default;
};

struct Structure {
  std::variant<Attribute, Block> value;

  const Attribute* attribute() const { return std::get_if<Attribute>(&value); }
  const Block* block() const { return std::get_if<Block>(&value); }

  friend bool operator==(const Structure&, const Structure&) = default;
};

// Parses an HCL document in native syntax.
Result<Body> parse(std::string_view text);

// The text of a template with its literal parts decoded and its interpolations and directives as
// written: "<<-EOF" heredocs come out without their common indentation.
std::string template_text(const TemplateExpr& tmpl);

// Compact one-line renderings of a tree, naming each expression's kind and contents
// ("call(env, \"HOME\")", "traversal(var(a), .b, [0])"). Meant for diagnostics and tests; the form
// is not a serialisation and may change.
std::string debug_string(const Expression& expr);
std::string debug_string(const Body& body);
std::string_view kind_name(ExpressionKind kind);

}  // namespace kelvra::platform::hcl
