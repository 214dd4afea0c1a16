/*
 * Builds the queries sent to a context provider and renders the items it returns as tagged text.
 */
#include "core/context/context.hpp"

namespace kelvra::core::context {

const char* context_type_name(ContextType type) {
  switch (type) {
    case ContextType::Memory:
      return "Memory";
    case ContextType::Resource:
      return "Resource";
    case ContextType::Skill:
      return "Skill";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Resource";
}

ContextQuery ContextQuery::make(std::string query) {
  ContextQuery q;
  q.query = std::move(query);
  return q;
}

// Callable only on an expiring query, so it chains as make("x").with_session_id("s") and moves the
// query on instead of copying it.
ContextQuery ContextQuery::with_session_id(std::string id) && {
  session_id = std::move(id);
  return std::move(*this);
}

std::string ContextItem::to_xml() const {
  std::string out = "<context";
  if (source) {
    out += " source=\"";
    out += *source;
    out += '"';
  }
  out += " type=\"";
  out += context_type_name(context_type);
  out += "\">\n";
  out += content;
  out += "\n</context>";
  return out;
}

std::string ContextResult::to_xml() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += items[i].to_xml();
  }
  return out;
}

}  // namespace kelvra::core::context
