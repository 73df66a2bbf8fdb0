#pragma once
// New content without a restart: a light poll of the content folders' pointers and last
// checks; when the content the engines would take differs from the one in use, it is loaded as
// the loader loads it and published through the holder (checks in flight keep their set).
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_wait.h"
#include "engines/check.h"

namespace qorva {

class ContentReloader {
 public:
  // Told on the poll's thread: a new content is in use (`reloaded`), or only the last check
  // changed.
  using Told = std::function<void(const ContentVersion& content, bool reloaded)>;

  // Polls every `poll` on a thread of its own; `folders` are the content folders and
  // `install_engine` the shipped Engine folder, as the choice takes them.
  ContentReloader(EngineHolder& engines, Told told, std::vector<std::string> folders,
                  std::string install_engine,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  // The install's and the user's folders, as the loader chose among them.
  ContentReloader(EngineHolder& engines, Told told);
  ~ContentReloader();
  ContentReloader(const ContentReloader&) = delete;
  ContentReloader& operator=(const ContentReloader&) = delete;

  // Looks at once; true when a new set was published. Until the loader has published its
  // first set nothing is loaded here.
  bool reload_if_changed();

 private:
  std::string _stamp() const;
  void _loop(std::stop_token stop);

  EngineHolder& engines_;
  Told told_;
  std::vector<std::string> folders_;
  std::string install_engine_;
  std::chrono::milliseconds poll_;
  std::mutex reload_mutex_;  // one reload at a time; guards stamp_
  std::string stamp_;
  StopWait pause_;
  std::jthread thread_;  // last: it ends before what it uses
};

}  // namespace qorva
