// The Session methods over the session's agent memory: store task outcomes, recall by
// similarity, tags and recency, read and clear the short-term and working lists, and count.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/agent_memory.hpp"
#include "platform/json/json.hpp"
#include "python/src/callbacks.hpp"

namespace kelvra::py {
namespace {

using core::memory::AgentMemory;
using core::memory::MemoryItem;

// The session's memory, or RuntimeError when its options gave it none.
std::shared_ptr<AgentMemory> memory_of(const PySession& self) {
  // The returned pointer shares ownership, so a caller that keeps it in a local holds the memory
  // alive for the whole of its call.
  std::shared_ptr<AgentMemory> memory = session_of(self)->memory();
  if (!memory) throw std::runtime_error("Memory not configured for this session");
  return memory;
}

// The items reach Python by way of JSON text, so the keys of each dict are those the serializer
// writes. json_loads creates Python objects, so this must run with the interpreter lock held,
// after block_on and not within it.
py::object items_object(const std::vector<MemoryItem>& items) {
  return json_loads(platform::json::to_text(items));
}

// Runs `call` on the memory with the interpreter lock released; engine errors raise
// RuntimeError with `prefix`.
template <typename F>
auto with_memory(const PySession& self, const char* prefix, F&& call) {
  // A session without memory throws here, before the wait, so that error does not carry the
  // caller's prefix.
  std::shared_ptr<AgentMemory> memory = memory_of(self);
  // The call runs without the interpreter lock, so it may use only C++ values; callers convert
  // their arguments before they come here.
  auto result = block_on([&] { return call(*memory); });
  return value_or_raise(std::move(result), prefix);
}

// The recall methods: a query of their own, then the items as dicts.
template <typename F>
py::object recall(const PySession& self, F&& call) {
  // The steps nest in a needed order: with_memory waits and unwraps the result, then items_object
  // builds the dicts with the lock taken again.
  return items_object(with_memory(self, "Recall failed: ", std::forward<F>(call)));
}

// A memory list's reading and clearing methods.
void def_list_methods(py::class_<PySession>& cls, const char* get_name,
                      std::vector<MemoryItem> (AgentMemory::*get)() const, const char* get_doc,
                      const char* clear_name, void (AgentMemory::*clear)(), const char* clear_doc) {
  // The member pointer is captured by value because the lambda is called from Python long after
  // this function has returned and its parameters are gone.
  cls.def(
      get_name,
      [get](const PySession& self) {
        auto memory = memory_of(self);
        // The getter returns the vector by value, so the conversion works on a copy, after the
        // wait has ended. There is no result to unwrap, hence block_on directly instead of
        // with_memory.
        return items_object(block_on([&] { return ((*memory).*get)(); }));
      },
      get_doc);
  // Registered apart from the reader but with the same memory check, so clearing also raises when
  // the session has no memory. The call yields nothing, and Python gets None.
  cls.def(
      clear_name,
      [clear](const PySession& self) {
        auto memory = memory_of(self);
        block_on([&] { ((*memory).*clear)(); });
      },
      clear_doc);
}

}  // namespace

// The methods with arguments share one shape: convert them to C++ locals, then hand a lambda over
// those locals to with_memory or recall. The lambda may capture by reference because the wait ends
// before the method returns.
void define_memory_methods(py::class_<PySession>& cls) {
  cls.def(
      "remember_success",
      [](const PySession& self, py::handle task, py::handle tools, py::handle result) {
        // Arguments are converted in signature order and before the memory is looked up, so a
        // wrong type is reported even when the session has no memory.
        std::string t = arg_str(task, "task");
        std::vector<std::string> names = arg_str_list(tools, "tools");
        std::string r = arg_str(result, "result");
        // The lambda must return the engine's result, since with_memory raises from it; the
        // unwrapped value is then dropped and Python gets None.
        with_memory(self, "Remember failed: ", [&](AgentMemory& m) {
          return m.remember_success(t, names, r);
        });
      },
      py::arg("task"), py::arg("tools"), py::arg("result"),
      method_doc("remember_success", "(self, task, tools, result)",
                 "Remember a successful task execution.\n\n"
                 "Stores a procedural memory tagged \"success\" and \"pattern\"."));
  // The error text comes second and the tools third, while remember_success takes the tools
  // second, so positional calls cannot be switched from one to the other.
  cls.def(
      "remember_failure",
      [](const PySession& self, py::handle task, py::handle error, py::handle tools) {
        std::string t = arg_str(task, "task");
        std::string e = arg_str(error, "error");
        std::vector<std::string> names = arg_str_list(tools, "tools");
        with_memory(self, "Remember failed: ", [&](AgentMemory& m) {
          return m.remember_failure(t, e, names);
        });
      },
      py::arg("task"), py::arg("error"), py::arg("tools"),
      method_doc("remember_failure", "(self, task, error, tools)",
                 "Remember a failed task execution.\n\n"
                 "Stores an episodic memory tagged \"failure\" and \"avoid\"."));
  cls.def(
      "recall_similar",
      [](const PySession& self, py::handle query, py::handle limit) {
        std::string q = arg_str(query, "query");
        // The limit is taken as a handle, so the default of 5 passes through arg_u64 just like a
        // caller's value.
        std::uint64_t n = arg_u64(limit, "limit");
        return recall(self, [&](AgentMemory& m) { return m.recall_similar(q, n); });
      },
      py::arg("query"), py::arg("limit") = 5,
      method_doc("recall_similar", "(self, query, limit=5)",
                 "Recall memories similar to a query.\n\n"
                 "Returns up to `limit` memory dicts whose content contains the query (case "
                 "ignored), most relevant first."));
  cls.def(
      "recall_by_tags",
      [](const PySession& self, py::handle tags, py::handle limit) {
        std::vector<std::string> t = arg_str_list(tags, "tags");
        std::uint64_t n = arg_u64(limit, "limit");
        return recall(self, [&](AgentMemory& m) { return m.recall_by_tags(t, n); });
      },
      py::arg("tags"), py::arg("limit") = 10,
      method_doc("recall_by_tags", "(self, tags, limit=10)",
                 "Recall memories by tags.\n\n"
                 "Returns up to `limit` memory dicts having at least one of the tags, most "
                 "relevant first."));
  cls.def(
      "memory_recent",
      [](const PySession& self, py::handle limit) {
        // The limit is the whole query here: no text or tags narrow the result, and the path
        // through recall stays the same, error prefix included.
        std::uint64_t n = arg_u64(limit, "limit");
        return recall(self, [&](AgentMemory& m) { return m.get_recent(n); });
      },
      py::arg("limit") = 10,
      method_doc("memory_recent", "(self, limit=10)",
                 "Get recent memory items.\n\n"
                 "Returns up to `limit` memory dicts, newest first."));
  cls.def(
      "memory_stats",
      [](const PySession& self) {
        auto stats = with_memory(self, "Stats failed: ", [](AgentMemory& m) { return m.stats(); });
        // Takes the same way through JSON text as the items, so the keys of the dict are the names
        // the serializer gives the counts.
        return json_loads(platform::json::to_text(stats));
      },
      method_doc("memory_stats", "(self)",
                 "Get memory statistics.\n\n"
                 "Returns {\"long_term_count\", \"short_term_count\", \"working_count\"}."));

  // The two lists have no failure of their own.
  def_list_methods(cls, "get_working", &AgentMemory::get_working,
                   method_doc("get_working", "(self)", "Get current working memory items."),
                   "clear_working", &AgentMemory::clear_working,
                   method_doc("clear_working", "(self)", "Clear working memory."));
  // The reader and clearer passed together must belong to the same list. Both lists' methods have
  // the same types, so pointers from different lists would still compile, and clearing one would
  // then empty the other.
  def_list_methods(
      cls, "get_short_term", &AgentMemory::get_short_term,
      method_doc("get_short_term", "(self)",
                 "Get current short-term memory items.\n\n"
                 "Returns the memory dicts remembered lately, oldest first."),
      "clear_short_term", &AgentMemory::clear_short_term,
      method_doc("clear_short_term", "(self)", "Clear short-term memory for this session."));
}

}  // namespace kelvra::py
