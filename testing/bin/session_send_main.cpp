// kelvra_session_send CONFIG.hcl WORKSPACE TURNS HISTORY.json
//
// Opens a session of the agent that CONFIG.hcl describes on WORKSPACE and sends one untimed
// prompt (so that the connection and the first allocations are made, as they are in a process that
// has run before), then TURNS prompts, each with the conversation of HISTORY.json (a JSON list of
// messages) as its history, straight through AgentSession::send. Prints "seconds: S", the wall
// time of the TURNS sends alone. The Python send benchmark runs the same conversation through the
// module beside it.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/agent_api/agent.hpp"
#include "core/llm/types.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kelvra_session_send CONFIG.hcl WORKSPACE TURNS HISTORY.json\n";
    return 2;
  }
  auto agent = kelvra::core::agent_api::Agent::create(argv[1]);
  if (!agent.ok()) {
    std::cerr << agent.error().display() << "\n";
    return 1;
  }
  auto session = (*agent)->session(argv[2]);
  if (!session.ok()) {
    std::cerr << session.error().display() << "\n";
    return 1;
  }
  auto history = kelvra::core::llm::messages_from_json(read_file(argv[4]));
  if (!history.ok()) {
    std::cerr << history.error().display() << "\n";
    return 1;
  }
  const int turns = std::stoi(argv[3]);
  if (auto warm = (*session)->send("warm up", *history); !warm.ok()) {
    std::cerr << warm.error().display() << "\n";
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < turns; ++i) {
    auto result = (*session)->send("turn " + std::to_string(i), *history);
    if (!result.ok()) {
      std::cerr << result.error().display() << "\n";
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << "seconds: " << took.count() << std::endl;
  return 0;
}
