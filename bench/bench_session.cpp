// Saving and loading a session of 10,000 messages (about 10 MB) through the file session store,
// beside Python's json.dumps(indent=2) / json.loads of the same document, written and read the
// same way (temporary file, flush to disk, rename; whole-file read), measured in the same run.
//
// Beside them, what a host that opens a session per request pays before its first turn:
// BM_open_session opens a new session on a workspace with a file session store, BM_resume_session
// resumes a short saved one from it; each is dropped again inside the timed iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.hpp"
#include "core/agent_api/agent.hpp"
#include "core/agent_api/options.hpp"
#include "core/agent_api/session.hpp"
#include "core/store/internal/sample_sessions.hpp"
#include "core/store/session_store.hpp"

namespace {

namespace fs = std::filesystem;
using kelvra::core::store::FileSessionStore;
using kelvra::core::store::SessionData;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kelvra-bench-session-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const SessionData& session() {
  static const SessionData d = kelvra::core::store::internal::conversation("bench", 10000, 1000);
  return d;
}

std::shared_ptr<FileSessionStore> store() {
  static auto s = *FileSessionStore::create(bench_dir() / "ours");
  return s;
}

struct PythonTimes {
  double save_s = 0;
  double load_s = 0;
  bool ok = false;
};

// Runs Python once over the same document and takes its best of several rounds.
const PythonTimes& python_times() {
  static const PythonTimes times = [] {
    PythonTimes t;
    const fs::path doc = bench_dir() / "doc.json";
    if (!store()->save(session()).ok()) return t;
    fs::copy_file(store()->session_path("bench"), doc, fs::copy_options::overwrite_existing);
    const fs::path script = bench_dir() / "ref.py";
    std::ofstream(script) << R"(import json, os, sys, time
doc = sys.argv[1]
target = doc + ".py.json"
with open(doc, encoding="utf-8") as f:
    obj = json.load(f)
save = load = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    text = json.dumps(obj, indent=2, ensure_ascii=False)
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, target)
    save = min(save, time.perf_counter() - t0)
    t0 = time.perf_counter()
    with open(target, encoding="utf-8") as f:
        back = json.loads(f.read())
    load = min(load, time.perf_counter() - t0)
    assert back == obj
print(save, load)
)";
    const std::string cmd = "python3 " + script.string() + " " + doc.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return t;
    t.ok = std::fscanf(p, "%lf %lf", &t.save_s, &t.load_s) == 2;
    ::pclose(p);
    return t;
  }();
  return times;
}

struct OurTimes {
  double save_s = 1e9;
  double load_s = 1e9;
  bool ok = true;
};

// The same rounds as the reference, best of five, so that both sides are measured alike on a
// machine that may be busy.
const OurTimes& our_times() {
  static const OurTimes times = [] {
    using Clock = std::chrono::steady_clock;
    OurTimes t;
    for (int round = 0; round < 5 && t.ok; ++round) {
      auto t0 = Clock::now();
      t.ok = store()->save(session()).ok();
      t.save_s = std::min(t.save_s, std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      auto back = store()->load("bench");
      t.load_s = std::min(t.load_s, std::chrono::duration<double>(Clock::now() - t0).count());
      t.ok = t.ok && back.ok() && *back && **back == session();
    }
    return t;
  }();
  return times;
}

void ours_bench(benchmark::State& state, double seconds) {
  if (!our_times().ok) return state.SkipWithError("save or load failed");
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["MB"] = static_cast<double>(fs::file_size(store()->session_path("bench"))) / 1e6;
}
void BM_save(benchmark::State& state) { ours_bench(state, our_times().save_s); }
void BM_load(benchmark::State& state) { ours_bench(state, our_times().load_s); }
BENCHMARK(BM_save)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void python_bench(benchmark::State& state, double seconds) {
  if (!python_times().ok) return state.SkipWithError("python3 reference did not run");
  for (auto _ : state) state.SetIterationTime(seconds);
}
void BM_python_save(benchmark::State& state) { python_bench(state, python_times().save_s); }
void BM_python_load(benchmark::State& state) { python_bench(state, python_times().load_s); }
BENCHMARK(BM_python_save)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_python_load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// An agent whose provider is never reached (nothing here sends), a workspace, and a store holding
// one short saved session.
struct Opening {
  std::shared_ptr<kelvra::core::agent_api::Agent> agent;
  std::string workspace;
  std::shared_ptr<FileSessionStore> store;
  bool ok = false;
};

const Opening& opening() {
  static const Opening o = [] {
    Opening out;
    auto agent = kelvra::core::agent_api::Agent::create(R"(
default_model = "anthropic/m"
providers {
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "http://127.0.0.1:9/v1"
  models { id = "m" }
}
)");
    if (!agent.ok()) return out;
    out.agent = *agent;
    out.workspace = (bench_dir() / "workspace").string();
    fs::create_directories(out.workspace);
    auto opened = FileSessionStore::create(bench_dir() / "opening");
    if (!opened.ok()) return out;
    out.store = *opened;
    kelvra::core::agent_api::SessionOptions options;
    options.session_store = out.store;
    options.session_id = "saved";
    auto session = out.agent->session(out.workspace, options);
    out.ok = session.ok() && (*session)->save().ok();
    return out;
  }();
  return o;
}

void BM_open_session(benchmark::State& state) {
  const Opening& o = opening();
  if (!o.ok) return state.SkipWithError("the agent or its saved session could not be made");
  for (auto _ : state) {
    kelvra::core::agent_api::SessionOptions options;
    options.session_store = o.store;
    if (!o.agent->session(o.workspace, options).ok()) return state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_open_session)->Unit(benchmark::kMicrosecond);

void BM_resume_session(benchmark::State& state) {
  const Opening& o = opening();
  if (!o.ok) return state.SkipWithError("the agent or its saved session could not be made");
  for (auto _ : state) {
    kelvra::core::agent_api::SessionOptions options;
    options.session_store = o.store;
    if (!o.agent->resume_session("saved", options).ok()) {
      return state.SkipWithError("resume failed");
    }
  }
}
BENCHMARK(BM_resume_session)->Unit(benchmark::kMicrosecond);

// Both pairs stand in the table; the closing line is the load's ratio, the closer of the two. The
// last benchmark removes the files.
void BM_zz_cleanup(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
}
BENCHMARK(BM_zz_cleanup)->Iterations(1);

}  // namespace

KELVRA_BENCH_RATIO(BM_load, BM_python_load);
