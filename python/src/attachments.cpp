// Prompts that carry images (send_with_attachments, stream_with_attachments) and side questions
// (btw, with its result class BtwResult).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/llm/factory/factory.hpp"
#include "python/src/stream.hpp"

namespace kelvra::py {
namespace {

using core::llm::Attachment;

// Holds its own strings and counts rather than the engine's result, so a Python caller can keep it
// after the session is gone. The Borrowable base is what lets `__str__` and `__repr__` take a
// SharedBorrow on it.
struct PyBtwResult : Borrowable {
  std::string question;
  std::string answer;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The bytes of a sequence of integers 0 to 255 (bytes, bytearray, a list of ints, ...); a str is
// refused although it is a sequence.
std::string byte_data(py::handle value) {
  // Bytes and bytearray are copied whole with their stored size, so zero bytes inside an image
  // survive. Everything else goes through the checks below and the item loop.
  PyObject* obj = value.ptr();
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
  }
  // Must come before the sequence test, which a str passes: an empty str would then skip the loop
  // and come back as empty data.
  if (PyUnicode_Check(obj)) throw py::type_error("'str' object cannot be converted to 'bytes'");
  if (!PySequence_Check(obj)) {
    throw py::type_error("'" + type_name(value) + "' object cannot be converted to 'bytes'");
  }
  Py_ssize_t n = PySequence_Size(obj);
  // A negative size means that `__len__` raised; error_already_set picks up that pending Python
  // exception.
  if (n < 0) throw py::error_already_set();
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  // The length is read once. If the sequence shrinks meanwhile, PySequence_GetItem fails and its
  // exception is passed on; items added later are not read.
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj, i));
    if (!item) throw py::error_already_set();
    if (!PyLong_Check(item.ptr())) {
      throw py::type_error("'" + type_name(item) + "' object cannot be interpreted as an integer");
    }
    // A value too large for long long raises nothing: it returns -1 and sets overflow to 1 or -1
    // for its sign.
    int overflow = 0;
    long long byte = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    // -1 is also a legitimate result, so only a pending exception marks a failure.
    if (byte == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The sign of `byte` counts only without overflow. For 2**70 the call gives byte -1 and
    // overflow 1, which must fall through to the "too big" error; a plain -1 has overflow 0 and is
    // refused here, and 256 is refused by the next test.
    if (overflow < 0 || (overflow == 0 && byte < 0)) {
      throw std::overflow_error("can't convert negative int to unsigned");
    }
    if (overflow > 0 || byte > 255) throw std::overflow_error("int too big to convert");
    out += static_cast<char>(byte);
  }
  return out;
}

// Whether the bytes start as an image the providers read: PNG, JPEG, GIF or WebP.
bool is_image(std::string_view data) {
  // substr clamps to the data's length, so data shorter than a prefix, or empty, compares unequal
  // instead of throwing.
  auto starts = [data](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
  // RIFF is a container shared with other formats, so WebP also needs its tag at offset 8, after
  // the four-byte size. The length test comes first because substr(8, 4) throws on data shorter
  // than 8 bytes.
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") ||
         starts("GIF89a") || (starts("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP");
}

// The provider of the session's model ("anthropic" of "anthropic/claude-...").
std::string provider_of(const core::agent_api::AgentSession& session) {
  std::string model = session.model_name();
  // Without a slash, find returns npos and the whole model name is taken as the provider.
  return model.substr(0, model.find('/'));
}

// The images of a prompt, converted item by item in order. Each must be an image the provider
// takes: a wrong file or one over the provider's size limit is refused here, before anything is
// sent.
std::vector<Attachment> attachments_of(const std::vector<py::object>& items,
                                       const core::agent_api::AgentSession& session) {
  const std::uint64_t limit = core::llm::factory::max_image_bytes(provider_of(session));
  std::vector<Attachment> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Unchecked cast: attachment_call has already established that each item is a dict.
    py::dict item = py::reinterpret_borrow<py::dict>(items[i]);
    PyObject* data = PyDict_GetItemString(item.ptr(), "data");
    if (!data) throw py::value_error("Attachment missing 'data' field");
    Attachment attachment;
    // Converted before `media_type` is looked up, so an item with both fields wrong is reported
    // for its data.
    attachment.data = byte_data(data);
    PyObject* media_type = PyDict_GetItemString(item.ptr(), "media_type");
    if (!media_type) throw py::value_error("Attachment missing 'media_type' field");
    if (!PyUnicode_Check(media_type)) {
      throw py::type_error("'" + type_name(media_type) + "' object cannot be converted to 'str'");
    }
    attachment.media_type = py::reinterpret_borrow<py::str>(media_type).cast<std::string>();
    // The index counts from 0, so the second image is "Attachment 1" in the messages.
    const std::string which = "Attachment " + std::to_string(i);
    if (!is_image(attachment.data)) {
      throw py::value_error(which + " is not an image (PNG, JPEG, GIF or WebP)");
    }
    // An image of exactly the limit passes. Since the format was tested first, an oversized file
    // that is no image is reported as not an image.
    if (attachment.data.size() > limit) {
      throw py::value_error(which + " is " + std::to_string(attachment.data.size()) +
                            " bytes, over the provider's limit of " + std::to_string(limit) +
                            " bytes");
    }
    out.push_back(std::move(attachment));
  }
  return out;
}

// The arguments of both attachment methods, checked and converted in their order: the prompt,
// the list's shape, the history's type, each attachment, then the history.
struct AttachmentCall {
  std::string prompt;
  std::vector<Attachment> attachments;
  std::optional<std::vector<core::llm::Message>> history;
  // Shared ownership keeps the session alive while the call runs, even if the Python object lets
  // go of it.
  std::shared_ptr<core::agent_api::AgentSession> session;
};

// Throws at the first bad argument, before the engine is asked to do anything. What it returns is
// held in C++ values, so the closures that run the prompt need not read the caller's arguments
// again.
AttachmentCall attachment_call(const PySession& self, py::handle prompt, py::handle attachments,
                               py::handle history) {
  AttachmentCall call;
  call.prompt = arg_str(prompt, "prompt");
  std::vector<py::object> items = arg_object_list(attachments, "attachments");
  // The whole list is checked before any item is converted: with an empty dict followed by the
  // number 5, the error is about the 5, not the missing 'data'.
  for (const py::object& item : items) {
    if (!PyDict_Check(item.ptr())) raise_wrong_type(item, "attachments", "list[dict]");
  }
  // Only the type is tested here. The contents are converted last, so a bad attachment is reported
  // before a bad message in the history.
  if (!history.is_none() && !PyList_Check(history.ptr())) {
    raise_wrong_type(history, "history", "list");
  }
  call.session = session_of(self);
  call.attachments = attachments_of(items, *call.session);
  call.history = history_argument(history);
  return call;
}

constexpr const char* kAttachmentsArg =
    "    attachments: Images, as a list of dicts {\"data\": bytes, \"media_type\": str}\n"
    "        (for example \"image/png\"); each goes before the prompt's text.\n";

}  // namespace

void define_attachment_methods(py::class_<PySession>& cls) {
  // Static, so the pointer from c_str() stays valid after this function returns.
  static const std::string send_doc =
      std::string(
          "Send a prompt with image attachments and wait for the complete response.\n\n"
          "Args:\n"
          "    prompt: The prompt text.\n") +
      kAttachmentsArg +
      "    history: Optional conversation to run on instead of the session's own.\n\n"
      "Returns:\n"
      "    AgentResult, as `send` returns it.";
  // The parameters are plain handles, which accept any object, so wrong types reach
  // attachment_call and get its messages instead of pybind11's signature mismatch.
  cls.def(
      "send_with_attachments",
      [](const PySession& self, py::handle prompt, py::handle attachments, py::handle history) {
        AttachmentCall call = attachment_call(self, prompt, attachments, history);
        // The token is left unused: this run is stopped through the session's own cancel, given as
        // the second callable. Both closures refer to `call`, which must stay in this frame until
        // the wait ends.
        auto result = block_on_interruptible(
            [&](const platform::CancellationToken&) {
              return call.session->send_with_attachments(call.prompt, call.attachments,
                                                         call.history);
            },
            [&] { call.session->cancel(); });
        return make_result(value_or_raise(std::move(result), "Agent execution failed: "));
      },
      py::arg("prompt"), py::arg("attachments"), py::arg("history") = py::none(),
      method_doc("send_with_attachments", "(self, prompt, attachments, history=None)",
                 send_doc.c_str()));

  static const std::string stream_doc =
      std::string(
          "Stream a prompt with image attachments.\n\n"
          "Args:\n"
          "    prompt: The prompt text.\n") +
      kAttachmentsArg +
      "    history: Optional conversation to run on instead of the session's own.\n\n"
      "Returns:\n"
      "    EventStream, as `stream` returns it.";
  cls.def(
      "stream_with_attachments",
      [](const PySession& self, py::handle prompt, py::handle attachments, py::handle history) {
        AttachmentCall call = attachment_call(self, prompt, attachments, history);
        // The wait covers only opening the stream; the events are read later, through the returned
        // object, which is why the session is handed over along with the stream.
        return stream_object(block_on([&] {
                               return call.session->stream_with_attachments(
                                   call.prompt, call.attachments, call.history);
                             }),
                             call.session);
      },
      py::arg("prompt"), py::arg("attachments"), py::arg("history") = py::none(),
      method_doc("stream_with_attachments", "(self, prompt, attachments, history=None)",
                 stream_doc.c_str()));

  cls.def(
      "btw",
      [](const PySession& self, py::handle question) {
        std::string text = arg_str(question, "question");
        auto session = session_of(self);
        // Unlike send_with_attachments, this passes the token into the engine call and gives no
        // cancel callable, so stopping the question does not go through the session's cancel.
        auto result = block_on_interruptible(
            [&](const platform::CancellationToken& cancel) { return session->btw(text, cancel); });
        core::agent_api::BtwResult answered =
            value_or_raise(std::move(result), "btw query failed: ");
        PyBtwResult out;
        out.question = std::move(answered.question);
        out.answer = std::move(answered.answer);
        out.prompt_tokens = answered.usage.prompt_tokens;
        out.completion_tokens = answered.usage.completion_tokens;
        // Taken from the reported usage, not added up from the two counts above.
        out.total_tokens = answered.usage.total_tokens;
        return py::cast(std::move(out));
      },
      py::arg("question"),
      method_doc("btw", "(self, question)",
                 "Ask an ephemeral side question without affecting conversation history.\n\n"
                 "The model answers from the conversation so far, in one call without tools;\n"
                 "neither the question nor the answer is added to the history.\n\n"
                 "Returns:\n"
                 "    BtwResult with the question, the answer and the token usage."));
}

// Registers the Python class that `btw` returns; py::cast there needs this registration to have
// run. The attributes are read-only, so Python code cannot assign to them.
KELVRA_PY_CLASS(BtwResult) {
  using Self = PyBtwResult;
  auto cls = make_class<Self>(m, "BtwResult", nullptr,
                              "Result of a `/btw` ephemeral side question.\n\n"
                              "The answer is never added to conversation history.");
  def_readonly(cls, "question", [](const Self& r) { return lossy_str(r.question); });
  def_readonly(cls, "answer", [](const Self& r) { return lossy_str(r.answer); });
  def_readonly(cls, "prompt_tokens", [](const Self& r) { return py::int_(r.prompt_tokens); });
  def_readonly(cls, "completion_tokens",
               [](const Self& r) { return py::int_(r.completion_tokens); });
  def_readonly(cls, "total_tokens", [](const Self& r) { return py::int_(r.total_tokens); });
  // str() gives the answer alone, so printing the result shows just the reply.
  cls.def("__str__", [](const Self& r) {
    SharedBorrow borrow(r);
    return lossy_str(r.answer);
  });
  cls.def("__repr__", [](const Self& r) {
    // Held until the text is built, since the temporary strings are made from fields of the
    // borrowed object.
    SharedBorrow borrow(r);
    // The answer is cut before it is quoted, so the cut cannot split an escape or drop the closing
    // quote. The question is shown whole, and `tokens` is the total.
    return "BtwResult(question=" + debug_quote(r.question) +
           ", answer=" + debug_quote(cut_text(r.answer, 60)) +
           ", tokens=" + std::to_string(r.total_tokens) + ")";
  });
  finish_class(cls, false);
}

}  // namespace kelvra::py
