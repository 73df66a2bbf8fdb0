# `cmake --install`: the install folder (prefix, /opt/qorva by default) holds everything the
# programs need and works wherever it is copied: the programs (installed by qorva_program), the
# page, the engine data, the icon, ONNX Runtime when it is the bootstrap's, and on Windows the
# console's web view with its licence. What ties the folder into the system goes under
# QORVA_SYSTEM_PREFIX (see system_install.cmake.in).
set(QORVA_SYSTEM_PREFIX "/usr/local" CACHE PATH
  "Where qorva-scan's PATH link, the desktop entry, the icon, the polkit actions and the man page go; empty for none")

install(DIRECTORY "${QORVA_DEMO_DIR}/UI" "${QORVA_DEMO_DIR}/Engine" DESTINATION .)
install(FILES "${QORVA_DEMO_DIR}/talvoLOGO.ico" DESTINATION .)
if(OnnxRuntime_BUNDLE)
  install(FILES "${QORVA_DEMO_ONNXRUNTIME}" DESTINATION .)
endif()
if(WIN32)
  install(FILES "${QORVA_DEMO_DIR}/libwebview.dll" DESTINATION .)
  install(FILES "${QORVA_WEBVIEW_LICENSE}" DESTINATION licenses RENAME webview-LICENSE.txt)
endif()

# Windows ties the folder into the system through its setup program instead.
if(NOT WIN32)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/system_install.cmake.in"
    "${CMAKE_BINARY_DIR}/qorva_system_install.cmake" @ONLY)
  install(SCRIPT "${CMAKE_BINARY_DIR}/qorva_system_install.cmake")
endif()
