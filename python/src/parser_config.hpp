// The default document parser's settings: DefaultParserOcrConfig and DefaultParserConfig.
#pragma once

#include "core/config/sections.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PyDefaultParserOcrConfig : Borrowable {
  core::config::DefaultParserOcrConfig config;
};

struct PyDefaultParserConfig : Borrowable {
  core::config::DefaultParserConfig config;
};

}  // namespace kelvra::py
