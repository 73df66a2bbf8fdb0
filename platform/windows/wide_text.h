#pragma once
// Windows sources only: our interfaces carry UTF-8, the system's wide calls take UTF-16. Every
// conversion between them, and every error of a Windows call, goes through these.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace qorva::windows {

// The UTF-16 form of a UTF-8 (WTF-8) text; ill-formed input is an error (invalid_argument), so
// a path is never changed into another one on its way to the system.
Result<std::wstring> widen(std::string_view utf8);
// The same for the facilities whose callers still take an exception (native_path, wide_text,
// the private files): throws std::system_error (invalid_argument) for ill-formed input.
std::wstring widen_or_throw(std::string_view utf8);
// The WTF-8 form of a UTF-16 text: UTF-8, with an unpaired surrogate (which a Windows name may
// hold) as its three bytes. Never fails; widen gives the same units back.
std::string narrow(std::wstring_view utf16);

// The error of the last failed call, as std::system_category() holds Windows codes.
std::error_code last_error();
// The same as an Error: "<what> <path>: <cause>" (path optional).
Error last_failure(const std::string& what, const std::string& path = {});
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
