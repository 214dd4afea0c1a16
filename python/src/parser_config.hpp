// The default document parser's settings, DefaultParserOcrConfig and DefaultParserConfig, and
// DocumentParserRegistry, which builds an engine registry from them.
#pragma once

#include <memory>

#include "core/config/sections.hpp"
#include "core/docs/document_parser.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PyDefaultParserOcrConfig : Borrowable {
  core::config::DefaultParserOcrConfig config;
};

struct PyDefaultParserConfig : Borrowable {
  core::config::DefaultParserConfig config;
};

// Never copied: every session opened with options holding it shares this one engine registry,
// which nothing changes once it is built.
struct PyDocumentParserRegistry : Borrowable {
  std::shared_ptr<core::docs::DocumentParserRegistry> registry;
};

}  // namespace kelvra::py
