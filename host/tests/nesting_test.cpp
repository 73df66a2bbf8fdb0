// A command body that nests deeper than any of our arguments is refused before it is parsed:
// echoing or printing it would recurse once per level and could exhaust the stack.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_support.h"
#include "host/page_server.h"

namespace fs = std::filesystem;

namespace qorva {
namespace {

std::string nested(size_t depth) {
  return "[" + std::string(depth, '[') + std::string(depth, ']') + "]";
}

TEST(CommandBodyNesting, DeepBodiesAreRefusedAndShallowOnesRun) {
  const testing::TempFolder tmp("qorva-nesting");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "UI");
  std::ofstream(dir / "UI" / "index.html") << "<!doctype html>";
  std::atomic<int> runs{0};
  {
    PageServer server((dir / "UI").string());
    server.add_command("echo", [&](const nlohmann::json& args) {
      ++runs;
      return nlohmann::ordered_json(args);
    });
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10, 0);
    const httplib::Headers headers{{"X-Qorva-Token", server.token()},
                                   {"Host", "127.0.0.1:" + std::to_string(server.port())}};
    struct Case {
      std::string body;
      int status;
    };
    const Case cases[] = {
        {nested(10), 200},
        {nested(63), 200},      // 64 levels with the outer array
        {nested(64), 400},      // 65 levels
        {nested(400000), 400},  // would overflow a thread's stack
        {"[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]", 200},
    };
    for (const Case& c : cases) {
      auto res = client.Post("/api/echo", headers, c.body, "application/json");
      ASSERT_TRUE(res) << c.body.size();
      EXPECT_EQ(res->status, c.status) << c.body.size();
    }
    EXPECT_EQ(runs.load(), 3);
    server.stop();
  }
}

}  // namespace
}  // namespace qorva
