/*
 * Registers small Python classes that only record settings: a directory, a URL with its token, a
 * program with its arguments, or nothing but their own type. Each registration follows the same
 * path: make_class creates the class, a constructor converts the Python arguments into a plain
 * struct, def_field exposes the members as properties, def_repr adds the representation and
 * finish_class closes the class. Classes of the same shape share a template, so a change there
 * reaches both of its users. Constructing one of these objects opens no file, connection or
 * process.
 */
#include "python/src/holders.hpp"

#include <string>

#include "platform/http.hpp"

namespace kelvra::py {
namespace {

constexpr const char* kTransportLine = " transport for TOVRIN (Tovrin Protocol).";

// The separator is written before each item but the first, so an empty list gives "[]" and no
// comma trails.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// Takes a function from the struct to its text and wraps it as __repr__. The function is copied
// into the binding, which outlives the registration call, so whatever it captures must be held by
// value.
template <typename Self, typename F>
void def_repr(py::class_<Self>& cls, F text) {
  cls.def("__repr__", [text](const Self& s) {
    // Held until text has returned a string of its own, so the fields cannot be changed through
    // another borrow while they are read.
    SharedBorrow borrow(s);
    return text(s);
  });
}

// The two URL transports share their shape; only names and docs differ.
template <typename Self>
void register_url_transport(py::module_& m, const char* name, const char* doc) {
  auto cls = make_class<Self>(m, name, "(url, auth_token=None)", doc);
  // The parameters are plain handles, so pybind11 accepts whatever is passed and the arg_ helpers
  // do the checking, with the argument's name at hand for their error.
  cls.def(py::init([](py::handle url, py::handle auth_token) {
            Self self;
            self.url = arg_str(url, "url");
            self.auth_token = arg_opt_str(auth_token, "auth_token");
            return self;
          }),
          py::arg("url"), py::arg("auth_token") = py::none(),
          method_doc("__init__", "(self, url, auth_token=None)", nullptr));
  // The trailing auto& is needed: a plain auto return would copy the member, and an assignment
  // through the property would then change only the copy. The generic parameter lets one accessor
  // serve const and mutable access.
  def_field(cls, "url", [](auto& s) -> auto& { return s.url; }, "value");
  def_field(cls, "auth_token", [](auto& s) -> auto& { return s.auth_token; }, "value");
  // The token is readable through its property only, and so is a password in the URL's
  // user-info: never in the representation.
  std::string prefix = std::string(name) + "(url=";
  // prefix is captured by value because the local string ends with this function while __repr__
  // lives on with the class.
  def_repr(cls, [prefix](const Self& s) {
    return prefix + debug_quote(platform::url_without_userinfo(s.url)) + ")";
  });
  finish_class(cls, true);
}

// The two directory stores share their shape.
template <typename Self>
void register_dir_store(py::module_& m, const char* name, const char* doc) {
  auto cls = make_class<Self>(m, name, "(dir)", doc);
  cls.def(py::init([](py::handle dir) {
            Self self;
            self.dir = arg_str(dir, "dir");
            return self;
          }),
          py::arg("dir"), method_doc("__init__", "(self, dir)", nullptr));
  def_field(cls, "dir", [](auto& s) -> auto& { return s.dir; }, "value");
  std::string prefix = std::string(name) + "(dir=";
  def_repr(cls, [prefix](const Self& s) { return prefix + debug_quote(s.dir) + ")"; });
  finish_class(cls, true);
}

// Kept at namespace scope so that the pointer from c_str() stays valid for the whole process,
// however long the class refers to its doc.
const std::string kHttpDoc = std::string("HTTP") + kTransportLine +
                             "\n\nConnects to a remote harness server over HTTP; a set auth_token\n"
                             "is sent as a bearer token.";
const std::string kWebSocketDoc = std::string("WebSocket") + kTransportLine +
                                  "\n\nConnects to a remote harness server over a WebSocket; a\n"
                                  "set auth_token is sent as a bearer token.";

}  // namespace

KELVRA_PY_CLASS(FileMemoryStore) {
  register_dir_store<PyFileMemoryStore>(m, "FileMemoryStore",
                                        "File-backed long-term memory store.\n\n"
                                        "Assign to SessionOptions.memory_store.");
}

KELVRA_PY_CLASS(FileSessionStore) {
  register_dir_store<PyFileSessionStore>(
      m, "FileSessionStore",
      "File-backed session store \u2014 persists sessions to disk for later resumption.\n\n"
      "Assign to SessionOptions.session_store.");
}

// The struct has no members, so the object keeps no sessions itself; choosing this type is all it
// expresses, and any two instances are interchangeable.
KELVRA_PY_CLASS(MemorySessionStore) {
  using Self = PyMemorySessionStore;
  auto cls = make_class<Self>(m, "MemorySessionStore", "()",
                              "In-memory (non-persistent) session store.\n\n"
                              "Assign to SessionOptions.session_store for runs where no disk "
                              "state is needed.");
  cls.def(py::init([] { return Self(); }), method_doc("__init__", "(self)", nullptr));
  def_repr(cls, [](const Self&) { return std::string("MemorySessionStore()"); });
  finish_class(cls, true);
}

KELVRA_PY_CLASS(DefaultSecurityProvider) {
  using Self = PyDefaultSecurityProvider;
  auto cls =
      make_class<Self>(m, "DefaultSecurityProvider", "()",
                       "Default security provider: input taint tracking + output sanitisation.\n\n"
                       "Assign to SessionOptions.security_provider.");
  cls.def(py::init([] { return Self(); }), method_doc("__init__", "(self)", nullptr));
  def_repr(cls, [](const Self&) { return std::string("DefaultSecurityProvider()"); });
  finish_class(cls, true);
}

KELVRA_PY_CLASS(SkillPlugin) {
  using Self = PySkillPlugin;
  auto cls = make_class<Self>(
      m, "SkillPlugin", "(name, skills=None)",
      "Skill-only plugin \u2014 injects custom skills into the session's skill registry\n"
      "without registering any tools.\n\n"
      "Args:\n"
      "    name: Unique plugin identifier (kebab-case).\n"
      "    skills: Skill markdown texts, each with YAML front matter.");
  cls.def(py::init([](py::handle name, py::handle skills) {
            Self self;
            self.name = arg_str(name, "name");
            // Leaving skills out and passing None both end here with the empty list the struct
            // starts with.
            if (!skills.is_none()) self.skills = arg_str_list(skills, "skills");
            return self;
          }),
          py::arg("name"), py::arg("skills") = py::none(),
          method_doc("__init__", "(self, name, skills=None)", nullptr));
  def_field(cls, "name", [](auto& s) -> auto& { return s.name; }, "value");
  // Unlike the constructor, the property takes no None: an empty list empties it.
  def_field(cls, "skills", [](auto& s) -> auto& { return s.skills; }, "value");
  // Only the number of skills is shown, since each entry is a whole markdown text: two of them
  // give skills=[2 entries].
  def_repr(cls, [](const Self& s) {
    return "SkillPlugin(name=" + debug_quote(s.name) + ", skills=[" +
           std::to_string(s.skills.size()) + " entries])";
  });
  finish_class(cls, true);
}

// Both arguments are required, so a program without arguments needs an explicit empty list. They
// are kept as separate strings and never joined into one command line here.
KELVRA_PY_CLASS(StdioTransport) {
  using Self = PyStdioTransport;
  auto cls = make_class<Self>(m, "StdioTransport", "(program, args)",
                              "Stdio transport for TOVRIN (Tovrin Protocol).\n\n"
                              "Starts the program as a child process and speaks JSON-RPC 2.0\n"
                              "over its standard input and output.");
  cls.def(py::init([](py::handle program, py::handle args) {
            Self self;
            self.program = arg_str(program, "program");
            self.args = arg_str_list(args, "args");
            return self;
          }),
          py::arg("program"), py::arg("args"),
          method_doc("__init__", "(self, program, args)", nullptr));
  def_field(cls, "program", [](auto& s) -> auto& { return s.program; }, "value");
  def_field(cls, "args", [](auto& s) -> auto& { return s.args; }, "value");
  def_repr(cls, [](const Self& s) {
    return "StdioTransport(program=" + debug_quote(s.program) + ", args=" + quoted_list(s.args) +
           ")";
  });
  finish_class(cls, true);
}

// The template argument alone separates this class from WebSocketTransport on the C++ side; the
// two structs have equal members but stay distinct types, so the kind of transport can be told
// from the type.
KELVRA_PY_CLASS(HttpTransport) {
  register_url_transport<PyHttpTransport>(m, "HttpTransport", kHttpDoc.c_str());
}

KELVRA_PY_CLASS(WebSocketTransport) {
  register_url_transport<PyWebSocketTransport>(m, "WebSocketTransport", kWebSocketDoc.c_str());
}

KELVRA_PY_CLASS(UnixSocketTransport) {
  using Self = PyUnixSocketTransport;
  auto cls = make_class<Self>(m, "UnixSocketTransport", "(path)",
                              "Unix socket transport for TOVRIN (Tovrin Protocol).\n\n"
                              "Names a local Unix domain socket.");
  cls.def(py::init([](py::handle path) {
            Self self;
            self.path = arg_str(path, "path");
            return self;
          }),
          py::arg("path"), method_doc("__init__", "(self, path)", nullptr));
  def_field(cls, "path", [](auto& s) -> auto& { return s.path; }, "value");
  def_repr(cls,
           [](const Self& s) { return "UnixSocketTransport(path=" + debug_quote(s.path) + ")"; });
  finish_class(cls, true);
}

}  // namespace kelvra::py
