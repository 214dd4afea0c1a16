// The argument readers and line search of the built-in tools, offered to the tools of other
// modules (the document tools) so that every tool reads its arguments and searches text alike.
#pragma once

#include "core/tools/args.hpp"
#include "core/tools/builtin/internal/line_search.hpp"

namespace kelvra::core::tools::builtin {

using internal::display;
using internal::Lines;
using internal::LineSearcher;
using internal::make_schema;
using internal::SchemaProperty;
using internal::split_lines;
using internal::string_member;
using internal::unsigned_member;

}  // namespace kelvra::core::tools::builtin
