#pragma once
// What both backends share: the page server, the list of windows, and choosers that ask the
// page itself (the headless backend's way; the page answers with window_answer_path).
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/page_server.h"
#include "host/window_host.h"
#include "platform/private_file.h"

namespace qorva {

class ServedHost : public WindowHost {
 public:
  ServedHost();
  ~ServedHost() override;

  void add_command(const std::string& name, BridgeCommand command) override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  std::string page_address() const override;
  int port() const override;
  std::string address_file() const override;

 protected:
  // Starts the server on the page's folder (once).
  PageServer& _start_server(const WindowSettings& settings);
  void _add_window(std::shared_ptr<Window> window);
  // Drops the window from the list; wakes run() and pending choosers when none is left.
  void _remove_window(const Window* window);
  bool _has_windows() const;
  // Waits on the calling thread until quit().
  void _wait_until_quit();
  // Wakes _wait_until_quit.
  void _notify();
  // Asks the page to choose a path ("folder" or "file"); empty text on cancel or when the
  // window goes away first. Throws when the page cannot be asked.
  std::string _ask_page_for_path(const std::string& kind, const std::string& title);
  // Stops the server (the backend calls it when its loop is over).
  void _stop_server();
  // The headless way in: the page's address in a file only this user may read, written once
  // and logged with its path (a failure is logged instead); removed by _remove_address_file()
  // or with the host.
  void _write_address_file();
  void _remove_address_file();

  std::unique_ptr<PageServer> server_;

 private:
  nlohmann::ordered_json _answer_path(const nlohmann::json& args);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::map<std::string, BridgeCommand> pending_commands_;
  uint64_t next_request_ = 1;
  std::map<uint64_t, std::optional<std::string>> answers_;
  mutable std::mutex address_mutex_;  // guards address_file_
  std::unique_ptr<PrivateRunFile> address_file_;
};

// A window whose page is reached through the server's events channel.
class ServedWindow : public Window {
 public:
  explicit ServedWindow(EventHub& events) : events_(events) {}
  bool send_call(const std::string& call, std::string* error) override;

 private:
  EventHub& events_;
};

}  // namespace qorva
