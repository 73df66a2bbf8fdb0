#pragma once
// The headless backend: no native window. The page is whatever browser opens the address that
// run() writes to a file only the user can read.
#include "platform/window/served_host.h"

namespace qorva {

class HeadlessHost : public ServedHost {
 public:
  HeadlessHost() = default;
  ~HeadlessHost() override;
  const char* backend_name() const override { return "headless"; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings) override;
  void run() override;
  // There is no loop thread to protect: fn runs on the caller's thread.
  void dispatch(std::function<void()> fn) override;
  std::string choose_folder(const std::string& title) override;
  std::string choose_file(const std::string& title) override;

  // The address file of the last run(); empty when none was written.
  const std::string& address_file() const { return address_file_; }

 private:
  void _write_address_file();
  void _remove_address_file();

  std::string address_file_;
  std::string private_dir_;  // made by us, removed with the file
};

// Writes text to a new file of mode 0600 (never through an existing link). Throws on failure.
void write_private_file(const std::string& path, const std::string& text);

}  // namespace qorva
