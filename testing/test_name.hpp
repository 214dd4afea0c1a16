// The name of a parameterised test's case made from a text that says what the case is: its
// letters and digits, the rest underscores, the characters gtest takes in a name. Header-only and
// on the standard library alone, as temp_dir.hpp.
#pragma once

#include <cctype>
#include <string>

namespace kelvra::testing {

inline std::string test_name(std::string text) {
  for (char& ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  return text;
}

}  // namespace kelvra::testing
