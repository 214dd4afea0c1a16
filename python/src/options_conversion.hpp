// build_core_session_options: a copied Python SessionOptions record into the engine's session
// options. The one place where the holder classes become engine objects.
#pragma once

#include "core/agent_api/options.hpp"
#include "python/src/session_options.hpp"

namespace kelvra::py {

// Never raises. A setting it cannot use is left out: an unknown plugin object, an inline skill
// that does not parse and a supervision executor that cannot be made with one line on standard
// error, any other object of an unknown class silently. Needs the interpreter lock.
core::agent_api::SessionOptions build_core_session_options(PySessionOptions options);

}  // namespace kelvra::py
