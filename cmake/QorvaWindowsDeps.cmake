# The dependencies of the Windows build, prepared by `scripts/bootstrap --windows` in its cache
# folder (passed in as QORVA_WINDOWS_*_ROOT/DIR, from the environment or the command line). They
# become the same target names the Linux build uses.
foreach(var QORVA_WINDOWS_ONNXRUNTIME_ROOT QORVA_WINDOWS_HTTPLIB_DIR QORVA_WINDOWS_GTEST_ROOT
    QORVA_WINDOWS_JSON_DIR QORVA_WINDOWS_WEBVIEW_DIR)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}" CACHE PATH "" FORCE)
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set: run scripts/bootstrap --windows (scripts/test --windows does)")
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${QORVA_WINDOWS_JSON_DIR}/include")

# The whole header (Debian ships declarations only); Winsock beneath it.
add_library(qorva_httplib INTERFACE)
target_include_directories(qorva_httplib SYSTEM INTERFACE "${QORVA_WINDOWS_HTTPLIB_DIR}")
target_compile_definitions(qorva_httplib INTERFACE CPPHTTPLIB_USE_POLL)
target_link_libraries(qorva_httplib INTERFACE ws2_32)

add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
  IMPORTED_LOCATION "${QORVA_WINDOWS_ONNXRUNTIME_ROOT}/lib/onnxruntime.dll"
  IMPORTED_IMPLIB "${QORVA_WINDOWS_ONNXRUNTIME_ROOT}/lib/libonnxruntime.dll.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QORVA_WINDOWS_ONNXRUNTIME_ROOT}/include"
  # The headers' MSVC annotations (a macro with a parameter goes in as an option: CMake drops
  # such definitions; the resource compiler needs none); GCC names _stdcall only outside strict
  # ISO mode.
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:-D_Return_type_success_(x)=;-D_stdcall=__stdcall>")
set(OnnxRuntime_LIBRARY "${QORVA_WINDOWS_ONNXRUNTIME_ROOT}/lib/onnxruntime.dll")
set(OnnxRuntime_BUNDLE TRUE)

set(GTest_DIR "${QORVA_WINDOWS_GTEST_ROOT}/lib/cmake/GTest" CACHE PATH "" FORCE)
find_package(GTest CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)

# The web view of the console's window: the webview library's DLL (WebView2 loader built in),
# loaded at run time from beside the program, and its licence.
set(QORVA_WEBVIEW_DLL "${QORVA_WINDOWS_WEBVIEW_DIR}/libwebview.dll")
set(QORVA_WEBVIEW_LICENSE "${QORVA_WINDOWS_WEBVIEW_DIR}/LICENSE")
