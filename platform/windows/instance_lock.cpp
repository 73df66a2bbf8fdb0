#include "platform/instance_lock.h"

#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <cwctype>
#include <optional>
#include <thread>

#include "platform/windows/wide_text.h"

namespace qorva {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using windows::Handle;
using windows::widen;

constexpr size_t MAX_LINE = 64 * 1024;
// How long a peer that connected is given for its line; the holder answers one at a time.
constexpr milliseconds LINE_TIME{2000};
constexpr milliseconds RETRY_STEP{20};

std::string error_text(const std::string& what) {
  return what + ": " + windows::last_error().message();
}

DWORD ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The pipe that goes with a lock file: named after its full path, so two folders never meet.
std::wstring pipe_name(const std::wstring& lock_path, const std::wstring& wide_name) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n =
      ::GetFullPathNameW(lock_path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameW(lock_path.c_str(), n, full.data(), nullptr);
  }
  full.resize(n == 0 ? 0 : n);
  if (full.empty()) full = lock_path;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the path, whatever its case
  for (wchar_t c : full) {
    hash = (hash ^ static_cast<uint64_t>(std::towlower(c))) * 1099511628211ull;
  }
  wchar_t hex[17];
  ::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"\\\\.\\pipe\\qorva-" + std::wstring(hex) + L"-" + wide_name;
}

// One overlapped read or write, given up at the deadline or when `stop` is set.
bool transfer(HANDLE h, bool write, char* data, DWORD size, DWORD& done, Clock::time_point deadline,
              HANDLE stop = nullptr) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  const BOOL ok =
      write ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (!ok) {
    HANDLE waits[2] = {event.get(), stop};
    const DWORD got = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms_until(deadline));
    if (got != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &done, TRUE);
      return false;
    }
  }
  return ::GetOverlappedResult(h, &ov, &done, TRUE) != 0;
}

// Reads up to the first line break. False when none came in time, the peer ended first, or
// the line is longer than any this exchange has.
bool read_line(HANDLE h, std::string& line, Clock::time_point deadline, HANDLE stop = nullptr) {
  line.clear();
  char buf[4096];
  for (;;) {
    if (size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return true;
    }
    if (line.size() > MAX_LINE) return false;
    DWORD n = 0;
    if (!transfer(h, false, buf, sizeof buf, n, deadline, stop) || n == 0) return false;
    line.append(buf, n);
  }
}

bool send_line(HANDLE h, std::string text, Clock::time_point deadline, HANDLE stop = nullptr) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text.push_back('\n');
  size_t at = 0;
  while (at < text.size()) {
    DWORD n = 0;
    if (!transfer(h, true, text.data() + at, static_cast<DWORD>(text.size() - at), n, deadline,
                  stop) ||
        n == 0) {
      return false;
    }
    at += n;
  }
  return true;
}

// The holder's answer to one request; empty with the reason when it could not be reached.
std::optional<std::string> ask_holder(const std::wstring& pipe, const std::string& request,
                                      Clock::time_point deadline, std::string& error) {
  // Identification only: the holder may learn who asks, never act as them.
  Handle h(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr));
  if (!h) {
    error = error_text(windows::narrow(pipe));
    // Busy answering another peer: wait for the pipe a little before the next try.
    if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(pipe.c_str(), 100);
    return std::nullopt;
  }
  // The holder is asked to bring its window forward: the foreground is this start's to give.
  ULONG holder = 0;
  if (::GetNamedPipeServerProcessId(h.get(), &holder)) ::AllowSetForegroundWindow(holder);
  const auto line_deadline = std::max(deadline, Clock::now() + LINE_TIME);
  std::string line;
  if (!send_line(h.get(), request, line_deadline)) {
    error = error_text("send");
  } else if (!read_line(h.get(), line, line_deadline)) {
    error = "no answer";
  } else {
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::string user_runtime_folder(std::string* error) {
  PWSTR local = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(hr) || !local) {
    if (local) ::CoTaskMemFree(local);
    if (error) *error = "no local application-data folder: " + std::system_category().message(hr);
    return {};
  }
  const std::wstring folder = std::wstring(local) + L"\\QORVA";
  ::CoTaskMemFree(local);
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    if (error) *error = error_text(windows::narrow(folder));
    return {};
  }
  // Never through a link someone else planted.
  const DWORD attrs = ::GetFileAttributesW(folder.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (error) *error = windows::narrow(folder) + ": not a folder of this user's own";
    return {};
  }
  return windows::narrow(folder);
}

struct InstanceHolder::Impl {
  Impl(void* lock, void* pipe, void* stop_event, Handler handler);
  ~Impl();
  void _serve(std::stop_token stop);
  void _answer();

  void* lock_;        // the lock file, open with no sharing, deleted as it closes
  void* pipe_;        // the pipe's one instance, answering one peer at a time
  void* stop_event_;  // set to end the serving thread's waits
  Handler handler_;
  std::jthread thread_;
};

InstanceHolder::InstanceHolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceHolder::~InstanceHolder() = default;

struct InstanceClaimer {
  static std::unique_ptr<InstanceHolder> hold(Handle lock, const std::wstring& pipe,
                                              InstanceHolder::Handler handler, std::string& error) {
    // The first instance only: a pipe of that name that someone else made is not ours to use.
    Handle server(::CreateNamedPipeW(
        pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
        0, nullptr));
    if (!server) {
      error = error_text(windows::narrow(pipe));
      return nullptr;
    }
    Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) {
      error = error_text("event");
      return nullptr;
    }
    return std::unique_ptr<InstanceHolder>(
        new InstanceHolder(std::make_unique<InstanceHolder::Impl>(
            lock.release(), server.release(), stop.release(), std::move(handler))));
  }
};

InstanceClaim claim_instance(const std::string& folder, const std::string& name,
                             const std::string& request, InstanceHolder::Handler handler,
                             milliseconds patience) {
  InstanceClaim claim;
  const Result<std::wstring> wide_lock = widen(folder + "\\" + name + ".lock");
  const Result<std::wstring> wide_name = widen(name);
  if (!wide_lock.ok() || !wide_name.ok()) {
    claim.error = (wide_lock.ok() ? wide_name : wide_lock).error().message();
    return claim;
  }
  const std::wstring& lock_path = *wide_lock;
  const std::wstring pipe = pipe_name(lock_path, *wide_name);
  const auto deadline = Clock::now() + patience;
  std::string last_error;
  for (;;) {
    // No sharing: while a holder has it open, nobody else may. Deleted when its holder ends,
    // cleanly or not.
    Handle lock(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr));
    if (lock) {
      claim.holder = InstanceClaimer::hold(std::move(lock), pipe, std::move(handler), claim.error);
      if (claim.holder) claim.outcome = InstanceClaim::Outcome::holding;
      return claim;
    }
    // A holder has it open, or it is being deleted by one that is ending.
    const DWORD lock_error = ::GetLastError();
    if (lock_error != ERROR_SHARING_VIOLATION && lock_error != ERROR_ACCESS_DENIED) {
      claim.error = error_text(windows::narrow(lock_path));
      return claim;
    }
    if (auto answer = ask_holder(pipe, request, deadline, last_error)) {
      claim.outcome = InstanceClaim::Outcome::answered;
      claim.answer = std::move(*answer);
      return claim;
    }
    // The holder may have taken the lock and not be listening yet, or be ending.
    if (Clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::unanswered;
      claim.error = last_error;
      return claim;
    }
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

InstanceHolder::Impl::Impl(void* lock, void* pipe, void* stop_event, Handler handler)
    : lock_(lock),
      pipe_(pipe),
      stop_event_(stop_event),
      handler_(std::move(handler)),
      thread_([this](std::stop_token stop) { _serve(stop); }) {}

InstanceHolder::Impl::~Impl() {
  thread_.request_stop();
  ::SetEvent(stop_event_);
  if (thread_.joinable()) thread_.join();
  ::CloseHandle(pipe_);
  // The pipe goes first, so a later claim never finds a lock that is free and a pipe still
  // held; closing the lock deletes its file.
  ::CloseHandle(lock_);
  ::CloseHandle(stop_event_);
}

void InstanceHolder::Impl::_serve(std::stop_token stop) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  while (!stop.stop_requested()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    bool connected = ::ConnectNamedPipe(pipe_, &ov) != 0;
    if (!connected) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event.get(), stop_event_};
        const DWORD got = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD unused = 0;
        if (got != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_, &ov);
          ::GetOverlappedResult(pipe_, &ov, &unused, TRUE);
          return;
        }
        connected = ::GetOverlappedResult(pipe_, &ov, &unused, TRUE) != 0;
      } else if (code != ERROR_NO_DATA) {
        return;  // the pipe itself is broken
      }
    }
    if (connected) _answer();
    ::DisconnectNamedPipe(pipe_);
  }
}

void InstanceHolder::Impl::_answer() {
  // The pipe's default security lets only this user (and the system) write to it.
  std::string request;
  if (!read_line(pipe_, request, Clock::now() + LINE_TIME, stop_event_)) return;
  std::string answer;
  try {
    if (handler_) answer = handler_(request);
  } catch (...) {
    answer.clear();  // the asking process gets an empty answer; the thread goes on
  }
  if (!send_line(pipe_, answer, Clock::now() + LINE_TIME, stop_event_)) return;
  // A disconnect throws away what the peer has not read yet: wait for it to leave first.
  char rest[256];
  DWORD n = 0;
  const auto until = Clock::now() + LINE_TIME;
  while (transfer(pipe_, false, rest, sizeof rest, n, until, stop_event_) && n > 0) {
  }
}

}  // namespace qorva
