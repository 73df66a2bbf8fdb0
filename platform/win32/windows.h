#pragma once
// The few Windows calls and records the tray notifiers, the elevation and the memory trim are
// written against. On Windows this header gives way to the system's; on Linux the calls are
// our own layer (see backend.h), mapped onto the desktop and the kernel.
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>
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
constexpr DWORD PROCESS_ALL_ACCESS = 0x1F0FFF;

inline LPCWSTR MAKEINTRESOURCEW(uintptr_t id) {
  return reinterpret_cast<LPCWSTR>(id);
}
inline const LPCWSTR IDI_APPLICATION = MAKEINTRESOURCEW(32512);
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// The shell's version-2 layout; cbSize = sizeof(NOTIFYICONDATAW) tells the shell which one.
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

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam);
BOOL DestroyWindow(HWND hWnd);
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
BOOL Shell_NotifyIconW(DWORD dwMessage, NOTIFYICONDATAW* lpData);

BOOL IsUserAnAdmin();
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, int nShowCmd);

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL SetProcessWorkingSetSize(HANDLE hProcess, SIZE_T dwMinimumWorkingSetSize,
                              SIZE_T dwMaximumWorkingSetSize);
HANDLE GetCurrentProcess();
BOOL CloseHandle(HANDLE hObject);

#endif
