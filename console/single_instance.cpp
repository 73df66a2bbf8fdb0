/*
 * Claims a per-user name, then plays one of two parts. The holder answers later starts on the
 * claim's thread, where the mutex and condition variable join that thread to the attached handler,
 * the backend name and the logged address file. A later start gets that answer during
 * construction, and hand_over() turns it into log lines and an exit status.
 */
#include "console/single_instance.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace qorva {

namespace {

using nlohmann::json;

constexpr const char* INSTANCE_NAME = "qorva-console";
constexpr std::string_view ADDRESS_LINE = "[系统] 页面地址文件: ";

std::string activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

}  // namespace

ConsoleInstance::ConsoleInstance(HandOver request, std::chrono::milliseconds patience)
    : request_(std::move(request)), patience_(patience) {
  // Must come before the claim, because the token travels inside the serialized request.
  request_.activation_token = activation_token();
  std::string error;
  const std::string folder = user_runtime_folder(&error);
  if (folder.empty()) {
    claim_.error = error;
    return;
  }
  // Claimed in the body, not the initializer list: the callback may run at once on another thread
  // and uses the mutex and fields declared after claim_.
  claim_ = claim_instance(
      folder, INSTANCE_NAME, handover_request(request_),
      [this](const std::string& r) { return _answer(r); }, patience);
}

ConsoleInstance::~ConsoleInstance() {
  release();
}

std::optional<int> ConsoleInstance::hand_over() const {
  switch (claim_.outcome) {
    case InstanceClaim::Outcome::holding:
      return std::nullopt;
    case InstanceClaim::Outcome::failed:
      log_line("系统", "单实例检查失败: " + claim_.error);
      return std::nullopt;
    case InstanceClaim::Outcome::unanswered:
      log_line("系统", "控制台已在运行, 但没有应答: " + claim_.error);
      return 1;
    case InstanceClaim::Outcome::answered:
      break;
  }
  // With exceptions off, bad JSON becomes a discarded value, which is not an object and so fails
  // the next check.
  json answer = json::parse(claim_.answer, nullptr, false);
  if (!answer.is_object() || !answer.value("backend", json()).is_string()) {
    log_line("系统", "控制台已在运行, 但应答无法识别");
    return 1;
  }
  if (request_.ask == HandOver::Ask::scan) {
    const json taken = answer.value("taken", json());
    // A missing count means the handler did not take the paths, so this start ends with 1; a count
    // of 0 still passes.
    if (!taken.is_number_unsigned()) {
      log_line("扫描", "运行中的控制台未接收这些路径");
      return 1;
    }
    log_line("扫描", "已交给运行中的控制台: " + std::to_string(taken.get<size_t>()) + " 个路径");
  }
  const std::string backend = answer["backend"].get<std::string>();
  if (request_.ask == HandOver::Ask::background) {
    log_line("系统", "控制台已在运行");
  } else if (backend == "native") {
    log_line("系统", "控制台已在运行, 已切换到它的窗口");
  } else if (backend == "headless") {
    log_line("系统", "控制台已在运行");
    if (auto file = answer.value("address_file", json()); file.is_string()) {
      log_line("系统", "页面地址文件: " + file.get<std::string>());
    }
  } else {
    log_line("系统", "控制台已在运行, 正在启动");
  }
  return 0;
}

void ConsoleInstance::attach(const std::string& backend, Handler handler) {
  std::lock_guard lock(mutex_);
  backend_ = backend;
  handler_ = std::move(handler);
  changed_.notify_all();
}

void ConsoleInstance::note_log_line(std::string_view line) {
  // The outcome never changes after the claim; the holder itself goes with release().
  if (claim_.outcome != InstanceClaim::Outcome::holding ||
      line.substr(0, ADDRESS_LINE.size()) != ADDRESS_LINE) {
    return;
  }
  std::lock_guard lock(mutex_);
  address_file_ = std::string(line.substr(ADDRESS_LINE.size()));
  changed_.notify_all();
}

void ConsoleInstance::release() {
  {
    // A later start being answered is not kept waiting for a window that will not come.
    std::lock_guard lock(mutex_);
    // Set and announced before the holder goes, with the lock dropped in between, since an answer
    // in progress needs the mutex to finish.
    releasing_ = true;
    changed_.notify_all();
  }
  claim_.holder.reset();
}

std::string ConsoleInstance::_answer(const std::string& request) {
  std::string why;
  const std::optional<HandOver> asked = parse_handover(request, &why);
  if (!asked) {
    log_line("系统", "已拒绝一个启动请求: " + why);
    return json{{"error", "refused"}}.dump();
  }
  std::unique_lock lock(mutex_);
  // A start that comes while this one is still starting waits for its host, not for long.
  changed_.wait_for(lock, patience_ / 2, [this] { return releasing_ || !backend_.empty(); });
  // Copied under the lock and called without it: a handler that logs can reach note_log_line(),
  // which takes the same non-recursive mutex.
  Handler handler = releasing_ ? Handler() : handler_;
  lock.unlock();
  json answer = json::object();
  if (handler) {
    try {
      answer = handler(*asked);
    } catch (...) {
      answer = json::object();  // what was asked did not happen; the later start is told so
    }
    if (!answer.is_object()) answer = json::object();
  }
  lock.lock();
  // A headless window names its address file in its log line a moment after it opens.
  if (asked->ask != HandOver::Ask::background) {
    // Each of the two waits gets half the patience, 1.5 s of the default 3 s, so together they
    // stay within it. Any backend but "headless" ends this one at once.
    changed_.wait_for(lock, patience_ / 2, [this] {
      return releasing_ || backend_ != "headless" || !address_file_.empty();
    });
  }
  // Written after the handler's members, so it replaces a "backend" of theirs. It is an empty
  // string if no host attached in time, which hand_over() reports as still starting.
  answer["backend"] = backend_;
  if (backend_ == "headless" && !address_file_.empty()) answer["address_file"] = address_file_;
  // Invalid UTF-8 is replaced, where the default would throw on the claim's thread.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qorva
