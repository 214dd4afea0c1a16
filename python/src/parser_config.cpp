#include "python/src/parser_config.hpp"

#include <string>

namespace kelvra::py {

KELVRA_PY_CLASS(DefaultParserOcrConfig) {
  using Self = PyDefaultParserOcrConfig;
  auto cls = make_class<Self>(m, "DefaultParserOcrConfig", "()", nullptr);
  cls.def(py::init([] {
            Self self;
            // The Python class starts with OCR off; the engine record's own default is on.
            self.config.enabled = false;
            return self;
          }),
          method_doc("__init__", "(self)", nullptr));
  def_field(cls, "enabled", [](auto& s) -> auto& { return s.config.enabled; }, "value");
  def_field(cls, "model", [](auto& s) -> auto& { return s.config.model; }, "value");
  def_field(cls, "prompt", [](auto& s) -> auto& { return s.config.prompt; }, "value");
  def_field(cls, "max_images", [](auto& s) -> auto& { return s.config.max_images; }, "value");
  def_field(cls, "dpi", [](auto& s) -> auto& { return s.config.dpi; }, "value");
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    const auto& c = s.config;
    return "DefaultParserOcrConfig(enabled=" + std::string(flag_text(c.enabled)) +
           ", model=" + option_text(c.model, debug_quote) +
           ", max_images=" + std::to_string(c.max_images) + ", dpi=" + std::to_string(c.dpi) + ")";
  });
  finish_class(cls, true);
}

KELVRA_PY_CLASS(DefaultParserConfig) {
  using Self = PyDefaultParserConfig;
  auto cls = make_class<Self>(m, "DefaultParserConfig", "()", nullptr);
  cls.def(py::init([] { return Self(); }), method_doc("__init__", "(self)", nullptr));
  def_field(cls, "enabled", [](auto& s) -> auto& { return s.config.enabled; }, "value");
  def_field(
      cls, "max_file_size_mb", [](auto& s) -> auto& { return s.config.max_file_size_mb; }, "value");
  def_copied<PyDefaultParserOcrConfig>(
      cls, "ocr", [](auto& s) -> auto& { return s.config.ocr; }, "value", "DefaultParserOcrConfig");
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    const auto& c = s.config;
    return "DefaultParserConfig(enabled=" + std::string(flag_text(c.enabled)) +
           ", max_file_size_mb=" + std::to_string(c.max_file_size_mb) +
           ", ocr=" + presence_text(c.ocr.has_value()) + ")";
  });
  finish_class(cls, true);
}

}  // namespace kelvra::py
