#include "platform/error.hpp"

#include <utility>

namespace kelvra::platform {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_exception(const std::exception& e) { return Error(e.what()); }

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::display() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace kelvra::platform
