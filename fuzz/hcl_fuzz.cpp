// Feeds arbitrary bytes to the HCL parser. Besides the sanitizers' findings, it traps when a
// parsed tree does not survive a copy unchanged or an error message lacks its position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hcl/hcl.hpp"

namespace {

namespace hcl = kelvra::platform::hcl;

// "{line}:{column}: {what}" with both numbers at least 1.
bool has_position(std::string_view message) {
  auto number = [&](char terminator) {
    size_t n = 0;
    while (n < message.size() && message[n] >= '0' && message[n] <= '9') ++n;
    bool ok = n > 0 && message[0] != '0' && n < message.size() && message[n] == terminator;
    message.remove_prefix(ok ? n + 1 : 0);
    return ok;
  };
  return number(':') && number(':') && !message.empty() && message[0] == ' ';
}

void visit_templates(const hcl::Expression& e, std::string& sink);

void visit_templates(const hcl::Body& body, std::string& sink) {
  for (const hcl::Structure& s : body.structures) {
    if (const hcl::Attribute* a = s.attribute()) {
      visit_templates(a->expr, sink);
    } else {
      visit_templates(s.block()->body, sink);
    }
  }
}

void visit_templates(const hcl::Expression& e, std::string& sink) {
  if (const auto* t = e.get_if<hcl::TemplateExpr>()) sink += hcl::template_text(*t);
  if (const auto* a = e.get_if<hcl::Array>()) {
    for (const hcl::Expression& element : a->elements) visit_templates(element, sink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelvra::platform::Result<hcl::Body> body = hcl::parse(text);
  if (!body.ok()) {
    if (!has_position(body.error().display())) __builtin_trap();
    return 0;
  }
  hcl::Body copy = *body;
  if (!(copy == *body)) __builtin_trap();
  std::string sink = hcl::debug_string(copy);
  visit_templates(copy, sink);
  return 0;
}
