// Benchmarks of the feature vector and of scoring on one shared session.
//
//   qorva-bench-ai features FILE [scalar|vector] [REPEAT]
//       best-of-REPEAT GB/s of extract_file_features over FILE on one thread
//   qorva-bench-ai sessions MODEL [SECONDS]
//       runs/s and p99 latency on 1 and 8 threads sharing one session, for the detector's
//       session options (no CPU arena, one intra-op thread) and for the defaults
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engines/ai_detector.h"
#include "engines/features.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot bend a result.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// extract_file_features with the run counter's path chosen by the caller.
std::optional<std::vector<double>> features_with(const std::string& path, bool scalar) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  // With stdio buffering off, fread fills the 256 KiB block directly, so no extra copy inside
  // stdio is counted in the time.
  std::setvbuf(f, nullptr, _IONBF, 0);
  qorva::FeatureBuilder b(300);
  // Set before the first update, so that one path handles the whole file.
  b.force_scalar(scalar);
  std::vector<uint8_t> buf(256 * 1024);
  // The last block is usually short, so update gets the count that was read and not the size of
  // the buffer. A count of 0 ends the loop.
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) b.update(buf.data(), got);
  std::fclose(f);
  return b.finish();
}

// Mode "product" times extract_file_features itself, "scalar" forces the scalar path, and any
// other word, "vector" among them, leaves the builder unforced. The first pass that yields no
// vector ends the run with code 1.
int bench_features(const std::string& path, const std::string& mode, int repeat) {
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  // Starts above any real time, so the first pass replaces it. The minimum is kept because other
  // load on the machine can only lengthen a pass.
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    const auto t = Clock::now();
    // Opening and reading the file lie inside the timed span, so the figure covers input as well
    // as the feature work.
    const auto v = mode == "product" ? qorva::extract_file_features(path, 300)
                                     : features_with(path, mode == "scalar");
    const double s = seconds_since(t);
    if (!v) {
      std::fprintf(stderr, "no vector for %s\n", path.c_str());
      return 1;
    }
    best = std::min(best, s);
  }
  // Decimal gigabytes: 2,000,000,000 bytes in a best pass of 0.5 s print 4.000.
  std::printf("%.3f\n", bytes / best / 1e9);
  return 0;
}

// Holds the names as owned strings because each run hands the session raw pointers into them. The
// session stays empty until make_runner assigns it.
struct Runner {
  Ort::Session session{nullptr};
  std::string input, output0, output1;
};

// The environment is taken by reference and must outlive the Runner, whose session is built on it.
Runner make_runner(Ort::Env& env, const std::string& model, bool tuned) {
  Ort::SessionOptions options;
  if (tuned) {
    options.DisableCpuMemArena();
    options.SetIntraOpNumThreads(1);
  }
  Runner r;
  r.session = Ort::Session(env, model.c_str(), options);
  Ort::AllocatorWithDefaultOptions a;
  // The call returns a smart pointer that frees the name at the end of the statement, so the text
  // is copied into the string here.
  r.input = r.session.GetInputNameAllocated(0, a).get();
  r.output0 = r.session.GetOutputNameAllocated(0, a).get();
  // Index 1 asks for a second output, so the model needs at least two.
  r.output1 = r.session.GetOutputNameAllocated(1, a).get();
  return r;
}

// One scoring run, as the detector makes it.
double run_once(Runner& r, const std::vector<double>& features) {
  // The features are doubles but the tensor is made of floats, so each value is narrowed into a
  // buffer of its own.
  std::vector<float> in(features.begin(), features.end());
  const int64_t shape[2] = {1, static_cast<int64_t>(in.size())};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  // The tensor does not copy the data; it points into the local vector, which must therefore live
  // until Run has returned.
  Ort::Value t = Ort::Value::CreateTensor<float>(mem, in.data(), in.size(), shape, 2);
  const char* in_name = r.input.c_str();
  const char* out_names[2] = {r.output0.c_str(), r.output1.c_str()};
  auto out = r.session.Run(Ort::RunOptions{nullptr}, &in_name, &t, 1, out_names, 2);
  // Takes the second float of the second output, so that output must be a float tensor with at
  // least two elements.
  return out[1].GetTensorData<float>()[1];
}

struct Figures {
  double runs_per_second, p99_ms;
};

// Each thread calls score in a loop until the flag is set, so score must allow concurrent calls.
// Latencies are gathered in seconds and turned into milliseconds only in the result.
template <typename Score>
Figures measure(int threads, double seconds, Score&& score) {
  std::atomic<bool> stop{false};
  // One vector per thread, made before the threads start, lets each append without a lock. They
  // are read only after the join.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Seeding with the thread index gives each thread the same 300 inputs, from 0 to 0.999, in
      // every configuration.
      std::mt19937_64 rng(t);
      std::vector<double> features(300);
      for (auto& x : features) x = static_cast<double>(rng() % 1000) / 1000.0;
      // Relaxed order is enough because the flag publishes no other data; join is what makes the
      // latencies visible to the caller.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto s = Clock::now();
        score(features);
        latencies[t].push_back(seconds_since(s));
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // Taken after the joins, so the runs that were still under way when the flag was set have their
  // time counted too.
  const double elapsed = seconds_since(start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // For 1000 samples the index is 990, the 991st smallest. With no samples the result is 0.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return {static_cast<double>(all.size()) / elapsed, p99 * 1e3};
}

int bench_sessions(const std::string& model, double seconds) {
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "bench");
  std::printf("%-34s %8s %12s %9s\n", "session", "threads", "runs/s", "p99 ms");
  // Indexed by tuned: element 1 is the tuned session and element 0 the default one.
  double one[2] = {0, 0}, eight[2] = {0, 0};
  for (int tuned = 1; tuned >= 0; --tuned) {
    // One session serves both thread counts, so the 8-thread row shows how well a single session
    // is shared.
    Runner r = make_runner(env, model, tuned);
    for (int threads : {1, 8}) {
      const Figures f =
          measure(threads, seconds, [&](const std::vector<double>& v) { run_once(r, v); });
      std::printf("%-34s %8d %12.0f %9.3f\n",
                  tuned ? "arena off, 1 intra-op thread" : "default options", threads,
                  f.runs_per_second, f.p99_ms);
      (threads == 1 ? one : eight)[tuned] = f.runs_per_second;
    }
  }
  // The product's own path, for the record.
  qorva::AIDetector detector(model, std::string());
  for (int threads : {1, 8}) {
    const Figures f = measure(threads, seconds,
                              [&](const std::vector<double>& v) { detector.predict_features(v); });
    std::printf("%-34s %8d %12.0f %9.3f\n", "AIDetector::predict_features", threads,
                f.runs_per_second, f.p99_ms);
  }
  // With 1000 runs/s on one thread and 4000 on eight, the first ratio prints 4.00x. The detector's
  // rows are not part of these ratios.
  std::printf("8-thread / 1-thread: tuned %.2fx, default %.2fx; tuned / default on 8: %.2fx\n",
              eight[1] / one[1], eight[0] / one[0], eight[1] / eight[0]);
  return 0;
}

}  // namespace

// Defaults are 5 passes for features and 2 seconds for sessions. An unknown command or a missing
// FILE or MODEL falls through to the usage text and code 2, while an exception, such as file_size
// on a missing file, gives code 1.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  try {
    if (what == "features" && argc >= 3) {
      return bench_features(argv[2], argc > 3 ? argv[3] : "product",
                            argc > 4 ? std::atoi(argv[4]) : 5);
    }
    if (what == "sessions" && argc >= 3) {
      return bench_sessions(argv[2], argc > 3 ? std::atof(argv[3]) : 2.0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: qorva-bench-ai features FILE [product|scalar|vector] [REPEAT]\n"
               "       qorva-bench-ai sessions MODEL [SECONDS]\n");
  return 2;
}
