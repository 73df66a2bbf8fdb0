#include "host/served_host.h"

#include <algorithm>
#include <stdexcept>

#include "common/log.h"
#include "common/page_channel.h"
#include "platform/file_ops.h"

namespace qorva {

std::shared_ptr<Window> WindowHost::first_window() const {
  auto all = windows();
  return all.empty() ? nullptr : all.front();
}

bool ServedWindow::send_call(const std::string& call, std::string* error) {
  return events_.push(call, error);
}

ServedHost::ServedHost() = default;

ServedHost::~ServedHost() {
  _stop_server();
}

void ServedHost::add_command(const std::string& name, BridgeCommand command) {
  std::lock_guard lock(mutex_);
  if (server_) {
    server_->add_command(name, std::move(command));
  } else {
    pending_commands_[name] = std::move(command);
  }
}

PageServer& ServedHost::_start_server(const WindowSettings& settings) {
  if (server_) return *server_;
  auto server = std::make_unique<PageServer>(parent_folder(settings.page_path));
  server->add_command("window_answer_path",
                      [this](const nlohmann::json& args) { return _answer_path(args); });
  // Moving the window is the native backend's; elsewhere there is no window to move.
  server->add_command("window_start_move", [](const nlohmann::json&) {
    return nlohmann::ordered_json{{"ok", false}, {"reason", "no_window"}};
  });
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, command] : pending_commands_) server->add_command(name, command);
    pending_commands_.clear();
  }
  server->start();
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  return *server_;
}

void ServedHost::_stop_server() {
  if (server_) server_->stop();
}

void ServedHost::_write_address_file() {
  std::lock_guard lock(address_mutex_);
  try {
    if (!address_file_) {
      address_file_ = std::make_unique<PrivateRunFile>("qorva-page", ".url", page_address() + "\n");
    }
    log_line("系统", "页面地址文件: " + address_file_->path());
  } catch (const std::exception& e) {
    log_line("系统", std::string("页面地址文件写入失败: ") + e.what());
  }
}

void ServedHost::_remove_address_file() {
  std::lock_guard lock(address_mutex_);
  address_file_.reset();
}

std::string ServedHost::address_file() const {
  std::lock_guard lock(address_mutex_);
  return address_file_ ? address_file_->path() : std::string();
}

std::vector<std::shared_ptr<Window>> ServedHost::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::string ServedHost::page_address() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->page_address() : std::string();
}

int ServedHost::port() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port() : 0;
}

void ServedHost::_add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

void ServedHost::_remove_window(const Window* window) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
  }
  changed_.notify_all();
}

bool ServedHost::_has_windows() const {
  std::lock_guard lock(mutex_);
  return !windows_.empty();
}

void ServedHost::_wait_until_quit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return quit_.load(); });
}

void ServedHost::_notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

std::string ServedHost::_ask_page_for_path(const std::string& kind, const std::string& title) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (windows_.empty() || !server_) throw std::runtime_error("no window to ask");
    id = next_request_++;
    answers_[id] = std::nullopt;
  }
  std::string error;
  const std::string call = page_call_json(
      PageFunction::ask_path, {nlohmann::json(id), nlohmann::json(kind), nlohmann::json(title)});
  if (!server_->events().push(call, &error)) {
    std::lock_guard lock(mutex_);
    answers_.erase(id);
    throw std::runtime_error(error);
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return answers_[id].has_value() || windows_.empty(); });
  std::string answer = answers_[id].value_or("");
  answers_.erase(id);
  return answer;
}

nlohmann::ordered_json ServedHost::_answer_path(const nlohmann::json& args) {
  if (args.size() != 2 || !args[0].is_number_unsigned() || !args[1].is_string()) {
    throw BadArguments("expected [request id, path]");
  }
  const uint64_t id = args[0].get<uint64_t>();
  {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(id);
    // Asked for nothing, or answered already.
    if (it == answers_.end() || it->second) {
      return nlohmann::ordered_json{{"ok", false}, {"reason", "not_asked"}};
    }
    it->second = args[1].get<std::string>();
  }
  changed_.notify_all();
  return nlohmann::ordered_json{{"ok", true}};
}

}  // namespace qorva
