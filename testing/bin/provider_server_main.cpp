// kelvra_provider_server [--forget-bodies] [SCRIPT.json | -]
//
// Serves a provider script (from the file, or from standard input when none is given or "-") on
// 127.0.0.1 and prints the port alone on the first line of standard output. Runs until SIGINT or
// SIGTERM, or until its parent process ends. With --forget-bodies the requests are recorded
// without their bodies, which are dropped as they arrive (for long benchmark runs, whose kept
// bodies would otherwise be the server's cost). See testing/provider_server.hpp for the script
// and the control endpoints.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "testing/provider_server.hpp"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  std::string text;
  bool forget_bodies = false;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--forget-bodies") {
    forget_bodies = true;
    ++arg;
  }
  std::string source = arg < argc ? argv[arg] : "-";
  if (source == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::cerr << "kelvra_provider_server: cannot read " << source << "\n";
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  nlohmann::json script = nlohmann::json::array();
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    script = nlohmann::json::parse(text, nullptr, false);
    if (script.is_discarded()) {
      std::cerr << "kelvra_provider_server: the script is not valid JSON\n";
      return 2;
    }
  }

  kelvra::testing::ScriptedProviderServer server;
  if (auto st = server.set_script(script); !st.ok()) {
    std::cerr << "kelvra_provider_server: " << st.error().display() << "\n";
    return 2;
  }
  server.keep_bodies(!forget_bodies);
  if (auto st = server.start(); !st.ok()) {
    std::cerr << "kelvra_provider_server: " << st.error().display() << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  return 0;
}
