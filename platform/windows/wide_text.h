#pragma once
// Windows sources only: our interfaces carry UTF-8, the system's wide calls take UTF-16. Every
// conversion between them, and every error of a Windows call, goes through these.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace qorva::windows {

// The UTF-16 form of a UTF-8 (WTF-8) text; ill-formed input throws std::system_error
// (invalid_argument), so a path is never changed into another one on its way to the system.
std::wstring widen(std::string_view utf8);
// The WTF-8 form of a UTF-16 text: UTF-8, with an unpaired surrogate (which a Windows name may
// hold) as its three bytes. Never fails; widen gives the same units back.
std::string narrow(std::wstring_view utf16);

// The error of the last failed call, as std::system_category() holds Windows codes.
std::error_code last_error();
// Throws std::system_error for the last failed call: "<what> <path>: <cause>" (path optional).
[[noreturn]] void throw_last_error(const std::string& what, const std::string& path = {});

// A handle closed at the end of its scope (INVALID_HANDLE_VALUE and null both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qorva::windows
