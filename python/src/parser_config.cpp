/*
 * Binds two settings records and a registry to Python, the registry being built from the settings.
 * A script fills in the records through their attributes, then passes a DefaultParserConfig to
 * DocumentParserRegistry. The constructor there takes the engine record out of the Python object
 * and hands it to one of the engine's factories. The registry is built once, at that moment, so
 * later changes to the settings object do not reach it.
 */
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
  // Each accessor is generic, so it binds to a const or a mutable object, and its `auto&` return
  // type yields the field itself. With a plain `auto` it would return a copy, and a write would be
  // lost.
  def_field(cls, "enabled", [](auto& s) -> auto& { return s.config.enabled; }, "value");
  def_field(cls, "model", [](auto& s) -> auto& { return s.config.model; }, "value");
  def_field(cls, "prompt", [](auto& s) -> auto& { return s.config.prompt; }, "value");
  def_field(cls, "max_images", [](auto& s) -> auto& { return s.config.max_images; }, "value");
  def_field(cls, "dpi", [](auto& s) -> auto& { return s.config.dpi; }, "value");
  // The prompt is a field but is left out of this text.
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
  // The engine record holds this one as an optional, so a config may carry no OCR settings;
  // __repr__ shows only whether they are present.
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

KELVRA_PY_CLASS(DocumentParserRegistry) {
  using Self = PyDocumentParserRegistry;
  auto cls = make_class<Self>(
      m, "DocumentParserRegistry", "(default_parser_config=None, empty=False)",
      "Document parser registry for document-aware tools.\n\n"
      "Sessions already include a built-in default registry; use this class to override the\n"
      "built-in DefaultParser configuration.");
  cls.def(py::init([](py::handle default_parser_config, py::handle empty) {
            std::optional<core::config::DefaultParserConfig> config;
            if (!default_parser_config.is_none()) {
              // Converted even when `empty` is true, so an unusable config is reported before the
              // choice below is made.
              config = record_of<PyDefaultParserConfig>(
                  default_parser_config, "default_parser_config", "DefaultParserConfig");
            }
            const bool no_parsers = arg_flag(empty, "empty");
            Self self;
            // `empty` wins over a given config: DocumentParserRegistry(cfg, empty=True) holds the
            // empty registry and cfg is dropped. Without either argument the engine's create()
            // decides the contents.
            if (no_parsers) {
              self.registry = core::docs::DocumentParserRegistry::empty();
            } else if (config) {
              self.registry =
                  core::docs::DocumentParserRegistry::new_with_default_parser_config(*config);
            } else {
              self.registry = core::docs::DocumentParserRegistry::create();
            }
            return self;
          }),
          py::arg("default_parser_config") = py::none(), py::arg("empty") = false,
          method_doc("__init__", "(self, default_parser_config=None, empty=False)", nullptr));
  cls.def_static(
      "empty",
      [] {
        // Gives the same registry as the constructor with empty=True.
        Self self;
        self.registry = core::docs::DocumentParserRegistry::empty();
        return self;
      },
      method_doc("empty", "()", nullptr));
  // Fixed text that reads no field, so it takes no borrow.
  cls.def("__repr__", [](const Self&) { return std::string("DocumentParserRegistry(...)"); });
  finish_class(cls, true);
}

}  // namespace kelvra::py
