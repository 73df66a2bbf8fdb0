// A page command as the server hands it on: "<command name>\n<request body>". The body is
// parsed as the server parses it and, when it is a JSON array, goes to the Bridge's command.
// A command may refuse its arguments (BadArguments, the page's 400); any other exception, or
// an answer that cannot be encoded, is a fault. The bridge has no window, no engines but a
// quarantine store in a temporary folder, and tools that do not exist, so nothing is started
// or touched outside that folder.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "console/bridge.h"
#include "fuzz/fuzz_support.h"
#include "host/page_server.h"
#include "host/window_host.h"
#include "quarantine/list_file.h"
#include "quarantine/quarantine_manager.h"

namespace {

namespace fs = std::filesystem;

class NoWindowHost : public qorva::WindowHost {
 public:
  const char* backend_name() const override { return "headless"; }
  void add_command(const std::string& name, qorva::BridgeCommand command) override {
    commands[name] = std::move(command);
  }
  std::shared_ptr<qorva::Window> create_window(const qorva::WindowSettings&) override {
    throw std::runtime_error("no windows here");
  }
  void prepare(const qorva::WindowSettings&) override {}
  void open_window() override {}
  void quit() override {}
  std::vector<std::shared_ptr<qorva::Window>> windows() const override { return {}; }
  void run() override {}
  void dispatch(std::function<void()> fn) override { fn(); }
  std::string choose_folder(const std::string&) override { return {}; }
  std::string choose_file(const std::string&) override { return {}; }
  std::string page_address() const override { return {}; }
  int port() const override { return 0; }

  std::map<std::string, qorva::BridgeCommand> commands;
};

// Two listed copies with one id, and one with another; all inside the temporary folder.
void seed_store(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path store = root / "store", origin = root / "origin";
  fs::create_directories(store);
  std::vector<nlohmann::ordered_json> items;
  for (const char* id : {"q_1", "q_1", "q_2"}) {
    const std::string copy =
        (store / (std::string(id) + "_" + std::to_string(items.size()) + ".exe.vir")).string();
    qorva::fuzz::write_bytes(copy, reinterpret_cast<const uint8_t*>("MZ"), 2);
    nlohmann::ordered_json item;
    item["id"] = id;
    item["name"] = "sample.exe";
    item["path"] = (origin / "sample.exe").string();
    item["quarantined_path"] = copy;
    item["time"] = "2026-01-01 00:00:00";
    item["size"] = 2;
    item["reason"] = "fuzz";
    items.push_back(std::move(item));
  }
  const std::string text = qorva::quarantine_list_text(items).value_or(std::string("[]"));
  qorva::fuzz::write_bytes(store / qorva::QUARANTINE_INFO_NAME,
                           reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorva::fuzz::quiet_log();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string name = input.substr(0, newline);
  const std::string body = input.substr(newline + 1);

  const fs::path root = qorva::fuzz::TempFolder::path() / "bridge";
  seed_store(root);
  qorva::EngineHolder engines;
  qorva::QuarantineHolder store;
  store.publish(std::make_shared<qorva::QuarantineManager>((root / "store").string()));
  NoWindowHost host;
  qorva::ToolTable tools{(root / "no-junk-cleaner").string(),
                         (root / "no-memory-cleaner").string()};
  qorva::Bridge bridge(engines, store, host, tools);
  bridge.register_commands(host);

  auto it = host.commands.find(name);
  if (it == host.commands.end()) return 0;  // the page gets 404
  const std::optional<nlohmann::json> parsed = qorva::parse_command_body(body);
  if (!parsed) return 0;  // the page gets 400
  const nlohmann::json& args = *parsed;

  nlohmann::ordered_json answer;
  try {
    answer = it->second(args);
  } catch (const qorva::BadArguments&) {
    return 0;  // refused with its reason
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    qorva::fuzz::fail("a command let an exception escape");
  }
  try {
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    QORVA_FUZZ_CHECK(nlohmann::json::accept(text));
  } catch (const std::exception&) {
    qorva::fuzz::fail("an answer cannot be encoded");
  }

  // Whatever the command did, the store lists only copies that exist, and its file says what
  // it holds.
  const auto items = store->get_items();
  for (const auto& item : items) {
    QORVA_FUZZ_CHECK(fs::exists(item.at("quarantined_path").get<std::string>()));
  }
  std::ifstream in(root / "store" / qorva::QUARANTINE_INFO_NAME, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), {}};
  const auto saved_items = qorva::parse_quarantine_list(saved);
  QORVA_FUZZ_CHECK(saved_items.ok() && *saved_items == items);
  return 0;
}
