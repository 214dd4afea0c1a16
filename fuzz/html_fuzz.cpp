// The HTML toolkit: the tolerant parse with its nesting bound, selectors over the tree, and both
// renderings, at a width taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t width = data[0] % 130;
  std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace kelvra::platform::html;
  (void)html_to_text(html, width);
  (void)html_to_markdown(html);
  auto document = Document::parse(html);
  auto selector = Selector::compile("div.a > p[x^=\"y\"], h3 a, [data-type=web] .b");
  if (document.ok() && selector.ok()) {
    for (const Element& element : document->select(*selector)) {
      (void)element.text();
      (void)element.attribute("href");
      (void)element.select_first(*selector);
    }
  }
  // The selector compiler reads outside text too when a caller hands it one.
  (void)Selector::compile(std::string_view(html).substr(0, 64));
  return 0;
}
