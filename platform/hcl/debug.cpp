// Debug renderings of the body tree and the decoded text of templates.
#include <string>

#include <fmt/format.h>

#include "platform/hcl/hcl.hpp"
#include "platform/quote.hpp"

namespace kelvra::platform::hcl {
namespace {

void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s, ControlEscape::kFourHex);
  out.push_back('"');
}

// There is no default case, so compilers that check enum switches can report an operator left out
// here. The "?" is reached just for a value outside the listed ones.
std::string_view binary_text(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kMul:
      return "*";
    case BinaryOperator::kDiv:
      return "/";
    case BinaryOperator::kMod:
      return "%";
    case BinaryOperator::kAdd:
      return "+";
    case BinaryOperator::kSub:
      return "-";
    case BinaryOperator::kLess:
      return "<";
    case BinaryOperator::kLessEq:
      return "<=";
    case BinaryOperator::kGreater:
      return ">";
    case BinaryOperator::kGreaterEq:
      return ">=";
    case BinaryOperator::kEq:
      return "==";
    case BinaryOperator::kNotEq:
      return "!=";
    case BinaryOperator::kAnd:
      return "&&";
    case BinaryOperator::kOr:
      return "||";
  }
  return "?";
}

// Declared ahead because Renderer's call operators recurse through render, while render itself
// needs Renderer to be complete.
void render(std::string& out, const Expression& e);
void render(std::string& out, const Body& b);

template <typename List>
void render_list(std::string& out, const List& list) {
  bool first = true;
  for (const Expression& e : list) {
    if (!first) out += ", ";
    first = false;
    render(out, e);
  }
}

// Visitor over the alternatives of an expression's value. std::visit needs a call operator for
// each alternative, so a new expression type fails to compile until it gets a rendering here. It
// holds a reference to the output, so nested renderings append to the same string.
struct Renderer {
  std::string& out;

  void operator()(const Null&) { out += "null"; }
  void operator()(const Bool& b) { out += b.value ? "true" : "false"; }
  // Integers print bare and doubles are wrapped in float(...), so an integer and a double of equal
  // value stay distinguishable in the output.
  void operator()(const Number& n) {
    if (const auto* u = std::get_if<std::uint64_t>(&n.value)) {
      out += fmt::format("{}", *u);
    } else if (const auto* i = std::get_if<std::int64_t>(&n.value)) {
      out += fmt::format("{}", *i);
    } else {
      out += fmt::format("float({})", std::get<double>(n.value));
    }
  }
  void operator()(const String& s) { quote(out, s.value); }
  void operator()(const Array& a) {
    out += "[";
    render_list(out, a.elements);
    out += "]";
  }
  void operator()(const Object& o) {
    out += "{";
    bool first = true;
    for (const ObjectItem& item : o.items) {
      if (!first) out += ", ";
      first = false;
      // A bare name prints as it is and a key parsed as an expression goes in parentheses: `{a =
      // 1, "b" = 2}` gives `{a = 1, ("b") = 2}`.
      if (const auto* id = std::get_if<std::string>(&item.key.value)) {
        out += *id;
      } else {
        out += "(";
        render(out, *std::get<Box<Expression>>(item.key.value));
        out += ")";
      }
      out += " = ";
      render(out, item.value);
    }
    out += "}";
  }
  // Prints the raw source, not the parts, so the expressions inside interpolations are not
  // rendered as trees here.
  void operator()(const TemplateExpr& t) {
    out += t.form == TemplateExpr::Form::kHeredoc ? "heredoc(" : "template(";
    quote(out, t.source);
    out += ")";
  }
  void operator()(const Variable& v) { out += fmt::format("var({})", v.name); }
  // The operators follow the base as a flat list: `a.b[0].*` gives `traversal(var(a), .b, [0],
  // .*)`.
  void operator()(const Traversal& t) {
    out += "traversal(";
    render(out, *t.expr);
    for (const TraversalOperator& op : t.operators) {
      out += ", ";
      switch (op.kind) {
        case TraversalOperator::Kind::kGetAttr:
          out += "." + op.name;
          break;
        case TraversalOperator::Kind::kLegacyIndex:
          out += fmt::format(".{}", op.legacy_index);
          break;
        case TraversalOperator::Kind::kAttrSplat:
          out += ".*";
          break;
        case TraversalOperator::Kind::kFullSplat:
          out += "[*]";
          break;
        case TraversalOperator::Kind::kIndex:
          out += "[";
          // The parser fills index for kIndex alone, so this double dereference must stay inside
          // this case.
          render(out, **op.index);
          out += "]";
          break;
      }
    }
    out += ")";
  }
  // For example, `a::f(x, y...)` gives `call(a::f, var(x), var(y)...)`.
  void operator()(const FuncCall& f) {
    out += "call(";
    for (const std::string& ns : f.name_space) out += ns + "::";
    out += f.name;
    for (const Expression& arg : f.args) {
      out += ", ";
      render(out, arg);
    }
    if (f.expand_final) out += "...";
    out += ")";
  }
  void operator()(const Parenthesis& p) {
    out += "paren(";
    render(out, *p.inner);
    out += ")";
  }
  void operator()(const Conditional& c) {
    out += "cond(";
    render(out, *c.condition);
    out += ", ";
    render(out, *c.true_expr);
    out += ", ";
    render(out, *c.false_expr);
    out += ")";
  }
  void operator()(const UnaryOp& u) {
    out += u.op == UnaryOperator::kNegate ? "neg(" : "not(";
    render(out, *u.expr);
    out += ")";
  }
  // These plain parentheses show how operators were grouped: `a + b * c` gives `(var(a) + (var(b)
  // * var(c)))`. Parentheses written in the source appear as `paren(...)` instead, so the two
  // cannot be confused.
  void operator()(const BinaryOp& b) {
    out += "(";
    render(out, *b.lhs);
    out += fmt::format(" {} ", binary_text(b.op));
    render(out, *b.rhs);
    out += ")";
  }
  // For example, `[for k, v in m : v if k]` gives `for(k, v in var(m) : var(v) if var(k))list`.
  // The suffix depends on key_expr, which is set for object results and absent for lists.
  void operator()(const ForExpr& f) {
    out += "for(";
    if (!f.key_var.empty()) out += f.key_var + ", ";
    out += f.value_var + " in ";
    render(out, *f.collection);
    out += " : ";
    if (f.key_expr) {
      render(out, **f.key_expr);
      out += " => ";
    }
    render(out, *f.value_expr);
    if (f.grouping) out += "...";
    if (f.condition) {
      out += " if ";
      render(out, **f.condition);
    }
    out += f.key_expr ? ")object" : ")list";
  }
};

void render(std::string& out, const Expression& e) { std::visit(Renderer{out}, e.value); }

// Renders on one line: structures are separated by a space and attributes end in a semicolon, so
// `a = 1` followed by the block `b "x" {}` gives `a = 1; b "x" {}`. An empty block prints `{}`
// with no inner space.
void render(std::string& out, const Body& b) {
  bool first = true;
  for (const Structure& s : b.structures) {
    if (!first) out += " ";
    first = false;
    if (const Attribute* a = s.attribute()) {
      out += a->key + " = ";
      render(out, a->expr);
      out += ";";
    } else {
      // A structure is either an attribute or a block, so block() can be dereferenced once
      // attribute() has returned null.
      const Block& block = *s.block();
      out += block.identifier;
      for (const BlockLabel& label : block.labels) {
        out += " ";
        // Quoting string labels keeps `b x` and `b "x"` apart.
        if (label.kind == BlockLabel::Kind::kString) {
          quote(out, label.value);
        } else {
          out += label.value;
        }
      }
      out += " {";
      if (!block.body.structures.empty()) {
        out += " ";
        render(out, block.body);
        out += " ";
      }
      out += "}";
    }
  }
}

}  // namespace

// Joins the parts in order. Literal parts have their escapes decoded and heredoc indentation
// removed, while interpolations and directives come back as their source text, `~` markers
// included; no stripping is applied. The result is not reversible: the escaped `$${a}` and a real
// `${a}` both yield `${a}`.
std::string template_text(const TemplateExpr& tmpl) {
  std::string out;
  for (const TemplatePart& part : tmpl.parts) out += part.text;
  return out;
}

std::string debug_string(const Expression& expr) {
  std::string out;
  render(out, expr);
  return out;
}

std::string debug_string(const Body& body) {
  std::string out;
  render(out, body);
  return out;
}

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view kind_name(ExpressionKind kind) {
  switch (kind) {
    case ExpressionKind::kNull:
      return "null";
    case ExpressionKind::kBool:
      return "bool";
    case ExpressionKind::kNumber:
      return "number";
    case ExpressionKind::kString:
      return "string";
    case ExpressionKind::kArray:
      return "array";
    case ExpressionKind::kObject:
      return "object";
    case ExpressionKind::kTemplate:
      return "template";
    case ExpressionKind::kVariable:
      return "variable";
    case ExpressionKind::kTraversal:
      return "traversal";
    case ExpressionKind::kFuncCall:
      return "function call";
    case ExpressionKind::kParenthesis:
      return "parenthesis";
    case ExpressionKind::kConditional:
      return "conditional";
    case ExpressionKind::kUnaryOp:
      return "unary operation";
    case ExpressionKind::kBinaryOp:
      return "binary operation";
    case ExpressionKind::kFor:
      return "for expression";
  }
  return "unknown";
}

}  // namespace kelvra::platform::hcl
