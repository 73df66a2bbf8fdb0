// get_config over the bridge (token, Host and Origin checks, argument checks, the command, the
// JSON answer) against a bare cpp-httplib server that answers the same bytes from a lambda.
// Both run on loopback in this process and are driven by the same keep-alive client.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "console/bridge.h"
#include "host/headless_host.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median_us, p90_us;
};

// Sends the same POST in sequence over one client and times each whole call. The number of rounds
// must be at least 1, because the percentiles are read straight from the sorted vector.
Stats measure(httplib::Client& client, const httplib::Headers& headers, const std::string& path,
              int rounds) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds + 200; ++i) {
    auto t0 = Clock::now();
    auto res = client.Post(path.c_str(), headers, "[]", "application/json");
    auto t1 = Clock::now();
    // One failed request ends the whole program, so the figures never mix answers with errors.
    if (!res || res->status != 200) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    // The first 200 requests are sent but not recorded, which keeps the connection set-up and cold
    // caches out of the figures.
    if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 5000 rounds these are the elements at 2500 and 4500.
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  qorva::set_log_sink([](std::string_view) {});
  std::string templ = (fs::temp_directory_path() / "qorva-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  fs::create_directories(dir / "UI");
  std::ofstream(dir / "UI" / "index.html") << "<!doctype html>";

  qorva::EngineHolder engines;
  const qorva::QuarantineHolder store;
  qorva::HeadlessHost host;
  qorva::Bridge bridge(engines, store, host, qorva::ToolTable{});
  bridge.register_commands(host);
  qorva::WindowSettings settings;
  settings.page_path = (dir / "UI" / "index.html").string();
  host.create_window(settings);
  const std::string address = host.page_address();
  const std::string token = address.substr(address.find("#token=") + 7);
  const std::string answer = bridge.get_config().dump();

  httplib::Server bare;
  bare.set_tcp_nodelay(true);
  bare.Post("/api/get_config", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  httplib::Client ours("127.0.0.1", host.port()), peer("127.0.0.1", bare_port);
  for (httplib::Client* c : {&ours, &peer}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
  }
  const httplib::Headers headers = {{"X-Qorva-Token", token},
                                    {"Origin", "http://127.0.0.1:" + std::to_string(host.port())}};
  Stats a = measure(ours, headers, "/api/get_config", rounds);
  Stats b = measure(peer, {}, "/api/get_config", rounds);
  std::printf("get_config round trip over the bridge: median %.1f us, p90 %.1f us (%d rounds)\n",
              a.median_us, a.p90_us, rounds);
  std::printf("bare cpp-httplib answer of the same bytes: median %.1f us, p90 %.1f us\n",
              b.median_us, b.p90_us);
  std::printf("ratio bridge/bare (median): %.2f\n", a.median_us / b.median_us);
  std::printf("ROUNDTRIP_MEDIAN_MS=%.3f\n", a.median_us / 1000);

  bare.stop();
  bare_thread.join();
  host.first_window()->destroy();
  fs::remove_all(dir);
  return 0;
}
