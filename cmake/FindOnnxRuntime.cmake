# Finds ONNX Runtime: a system-wide install first, then the folder scripts/bootstrap fills
# (ONNXRUNTIME_ROOT, from the environment or the cache). Defines OnnxRuntime::OnnxRuntime, and
# OnnxRuntime_BUNDLE when the library is the bootstrap's, which an install folder must carry.
include(FindPackageHandleStandardArgs)

find_package(onnxruntime CONFIG QUIET)
if(TARGET onnxruntime::onnxruntime)
  add_library(OnnxRuntime::OnnxRuntime ALIAS onnxruntime::onnxruntime)
  set(OnnxRuntime_FOUND TRUE)
  return()
endif()

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_ORT QUIET IMPORTED_TARGET libonnxruntime)
  if(PC_ORT_FOUND)
    add_library(OnnxRuntime::OnnxRuntime ALIAS PkgConfig::PC_ORT)
    set(OnnxRuntime_FOUND TRUE)
    return()
  endif()
endif()

set(_ort_hints "$ENV{ONNXRUNTIME_ROOT}" "${ONNXRUNTIME_ROOT}")
if(DEFINED ENV{QORVA_DEPS_DIR})
  list(APPEND _ort_hints "$ENV{QORVA_DEPS_DIR}/onnxruntime-1.30.0")
endif()
if(DEFINED ENV{XDG_CACHE_HOME})
  list(APPEND _ort_hints "$ENV{XDG_CACHE_HOME}/qorva-deps/onnxruntime-1.30.0")
endif()
list(APPEND _ort_hints "$ENV{HOME}/.cache/qorva-deps/onnxruntime-1.30.0")

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS ${_ort_hints} PATH_SUFFIXES include include/onnxruntime)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime libonnxruntime.so.1
  HINTS ${_ort_hints} PATH_SUFFIXES lib)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)

set(OnnxRuntime_BUNDLE ${OnnxRuntime_FOUND})
if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()
