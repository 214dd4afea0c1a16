// Whether the long tables of cases run at their full size. The tables that race tools against a
// workspace whose names change under them, or feed them huge arguments, run at a size that keeps
// the suite quick; `KELVRA_FULL_TABLES=1` in the environment runs them at their full size (see
// README.md). Header-only and on the standard library alone, as temp_dir.hpp.
#pragma once

#include <cstdlib>
#include <string_view>

namespace kelvra::testing {

inline bool full_tables() {
  const char* value =
      std::getenv("KELVRA_FULL_TABLES");  // NOLINT(concurrency-mt-unsafe): never set
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace kelvra::testing
