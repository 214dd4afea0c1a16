// EventStream: the events of a detached run, read by `for` and `async for`; and the Session
// methods that start streamed runs, send images and ask side questions.
#pragma once

#include "core/agent_api/session.hpp"
#include "python/src/common.hpp"
#include "python/src/session.hpp"

namespace kelvra::py {

// A new Python EventStream over a run the engine has started. The run's task is let go: the run
// goes on to its end whatever becomes of the stream, unless Ctrl-C interrupts a `for` loop's wait
// for its next event, which cancels the run (and the session's ongoing operation, when `session`
// is given). A cancelled `async for` leaves the run going, as an unread stream does.
py::object stream_object(core::agent_api::AgentSession::Stream started,
                         const std::shared_ptr<core::agent_api::AgentSession>& session);

// Session.stream, and (attachments.cpp) send_with_attachments, stream_with_attachments and btw.
void define_stream_methods(py::class_<PySession>& cls);
void define_attachment_methods(py::class_<PySession>& cls);

}  // namespace kelvra::py
