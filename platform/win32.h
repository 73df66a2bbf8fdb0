#pragma once
// The few Windows calls and records the tray notifiers, the elevation and the memory trim are
// written against. On Windows the types and constants are the system's; on Linux they are
// declared here. On both, the call names are ours (namespace qorva) and go to the installed
// backend (backend.h): the system itself on Windows, our mapping onto the desktop and the
// kernel on Linux, a recording in tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
// The shell's headers need <windows.h> before them.
#include <shellapi.h>
#include <shlobj.h>
#else

using DWORD = uint32_t;
using UINT = unsigned int;
using BOOL = int;
using WCHAR = char16_t;  // one UTF-16 unit
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using SIZE_T = size_t;
using HANDLE = void*;
using HWND = struct HWND__*;
using HICON = struct HICON__*;
using HMENU = struct HMENU__*;
using HINSTANCE = struct HINSTANCE__*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_ICON = 2;
constexpr UINT NIF_TIP = 4;
constexpr UINT NIF_INFO = 16;
constexpr DWORD NIIF_INFO = 1;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_LOADFROMFILE = 16;
constexpr int SW_SHOWNORMAL = 1;

inline LPCWSTR MAKEINTRESOURCEW(uintptr_t id) {
  return reinterpret_cast<LPCWSTR>(id);
}
inline const LPCWSTR IDI_APPLICATION = MAKEINTRESOURCEW(32512);
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

#endif

namespace qorva {

// The shell's version-2 layout, whatever layout the system headers declare; cbSize =
// sizeof(NOTIFYICONDATAW) tells the shell which one it gets.
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
};
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 952);

namespace win32 {

// UTF-16 texts as the calls take them: wchar_t units on Windows, char16_t here on Linux.
using WideText = std::basic_string<WCHAR>;
using WideView = std::basic_string_view<WCHAR>;

// The UTF-16 form of a UTF-8 text. Ill-formed input throws std::system_error
// (invalid_argument), so a text never reaches a call changed.
WideText wide_text(std::string_view utf8);

// Copies at most N - 1 units and the NUL into a fixed field; a surrogate pair that does not fit
// whole is left out, so the field never ends in half a character.
template <size_t N>
void put_field(WCHAR (&field)[N], WideView text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(field, n);
  field[n] = 0;
}

// Each call name below is an object whose call goes to the installed backend. An object and not
// a function: the system declares functions of the same names, and a call such as
// DestroyWindow(hwnd) would find the system's one too through its argument's type.
struct CreateWindowExWCall {
  HWND operator()(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                  int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                  LPVOID param) const;
};
struct DestroyWindowCall {
  BOOL operator()(HWND hwnd) const;
};
struct LoadImageWCall {
  HANDLE operator()(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT load) const;
};
struct LoadIconWCall {
  HICON operator()(HINSTANCE instance, LPCWSTR name) const;
};
struct Shell_NotifyIconWCall {
  BOOL operator()(DWORD message, NOTIFYICONDATAW* data) const;
};
struct IsUserAnAdminCall {
  BOOL operator()() const;
};
struct ShellExecuteWCall {
  HINSTANCE operator()(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                       LPCWSTR directory, int show) const;
};
struct OpenProcessCall {
  HANDLE operator()(DWORD access, BOOL inherit, DWORD pid) const;
};
struct SetProcessWorkingSetSizeCall {
  BOOL operator()(HANDLE process, SIZE_T minimum, SIZE_T maximum) const;
};
struct GetCurrentProcessCall {
  HANDLE operator()() const;
};
struct CloseHandleCall {
  BOOL operator()(HANDLE handle) const;
};

}  // namespace win32

inline constexpr win32::CreateWindowExWCall CreateWindowExW{};
inline constexpr win32::DestroyWindowCall DestroyWindow{};
inline constexpr win32::LoadImageWCall LoadImageW{};
inline constexpr win32::LoadIconWCall LoadIconW{};
inline constexpr win32::Shell_NotifyIconWCall Shell_NotifyIconW{};
inline constexpr win32::IsUserAnAdminCall IsUserAnAdmin{};
inline constexpr win32::ShellExecuteWCall ShellExecuteW{};
inline constexpr win32::OpenProcessCall OpenProcess{};
inline constexpr win32::SetProcessWorkingSetSizeCall SetProcessWorkingSetSize{};
inline constexpr win32::GetCurrentProcessCall GetCurrentProcess{};
inline constexpr win32::CloseHandleCall CloseHandle{};

}  // namespace qorva

#ifdef _WIN32
// Field for field the system's record up to where version 2 ends (outside our namespace, where
// the system's size macro names the system's record).
static_assert(sizeof(qorva::NOTIFYICONDATAW) == NOTIFYICONDATAW_V2_SIZE);
static_assert(offsetof(qorva::NOTIFYICONDATAW, hWnd) == offsetof(::NOTIFYICONDATAW, hWnd));
static_assert(offsetof(qorva::NOTIFYICONDATAW, uID) == offsetof(::NOTIFYICONDATAW, uID));
static_assert(offsetof(qorva::NOTIFYICONDATAW, uFlags) == offsetof(::NOTIFYICONDATAW, uFlags));
static_assert(offsetof(qorva::NOTIFYICONDATAW, uCallbackMessage) ==
              offsetof(::NOTIFYICONDATAW, uCallbackMessage));
static_assert(offsetof(qorva::NOTIFYICONDATAW, hIcon) == offsetof(::NOTIFYICONDATAW, hIcon));
static_assert(offsetof(qorva::NOTIFYICONDATAW, szTip) == offsetof(::NOTIFYICONDATAW, szTip));
static_assert(offsetof(qorva::NOTIFYICONDATAW, dwState) == offsetof(::NOTIFYICONDATAW, dwState));
static_assert(offsetof(qorva::NOTIFYICONDATAW, dwStateMask) ==
              offsetof(::NOTIFYICONDATAW, dwStateMask));
static_assert(offsetof(qorva::NOTIFYICONDATAW, szInfo) == offsetof(::NOTIFYICONDATAW, szInfo));
static_assert(offsetof(qorva::NOTIFYICONDATAW, uVersion) == offsetof(::NOTIFYICONDATAW, uVersion));
static_assert(offsetof(qorva::NOTIFYICONDATAW, szInfoTitle) ==
              offsetof(::NOTIFYICONDATAW, szInfoTitle));
static_assert(offsetof(qorva::NOTIFYICONDATAW, dwInfoFlags) ==
              offsetof(::NOTIFYICONDATAW, dwInfoFlags));
#endif
