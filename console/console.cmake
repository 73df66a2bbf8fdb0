# The console: start-up, page contract, bridge (library), and the QORVA program.
add_library(qorva_console STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge_content.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/console_options.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/content_reload.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/handed_work.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/handover.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_loader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/file_protection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/page_contract.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/protection_roads.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/session_switches.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/user_records.cpp)
target_link_libraries(qorva_console PUBLIC qorva_window_host qorva_scan qorva_defense qorva_quarantine
  qorva_profile qorva_engines qorva_update qorva_tray_notice)
qorva_warnings(qorva_console)

add_executable(QORVA ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(QORVA PRIVATE qorva_console qorva_console_tray qorva_window_present)
qorva_program(QORVA)

# The console's tests; the tray notice's test is registered above. They run the built program
# on the demo install's page. On Windows the one claim of a console lives in the user's own
# folder, which the system names: the tests that start consoles take turns.
qorva_listed_tests(bridge handed_work handover single_instance startup)
foreach(name bridge handed_work handover single_instance startup)
  set(_properties)
  if(WIN32 AND NOT name MATCHES "^(bridge|handed_work|handover)$")
    set(_properties PROPERTIES RESOURCE_LOCK qorva_console_claim)
  endif()
  qorva_test(console_${name}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_test.cpp
    LIBS qorva_console qorva_httplib qorva_test_support $<TARGET_NAME_IF_EXISTS:qorva_test_dbus>
      ${_properties})
  add_dependencies(console_${name}_test QORVA qorva_ui qorva_demo_data)
endforeach()

# s_boot and s_menu over desktop entries in the test's folders (the Windows registry side is the
# platform's session entries test, in a key of its own).
qorva_listed_tests(session_switches)
if(NOT WIN32)
  qorva_test(console_session_switches_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_switches_test.cpp
    LIBS qorva_console qorva_httplib qorva_test_support)
  add_dependencies(console_session_switches_test QORVA qorva_ui qorva_demo_data)
endif()

# The page against a real console in headless Chromium (Playwright from the bootstrap's folder).
find_program(QORVA_NODE node)
# Kept in the cache, so a later re-run of CMake from a plain shell keeps the test.
if(DEFINED ENV{QORVA_NODE_MODULES})
  set(QORVA_NODE_MODULES "$ENV{QORVA_NODE_MODULES}" CACHE PATH "node_modules holding playwright-core" FORCE)
endif()
if(QORVA_NODE AND QORVA_NODE_MODULES AND NOT WIN32)
  add_test(NAME console_page_e2e
    COMMAND ${QORVA_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/page_e2e.cjs $<TARGET_FILE:QORVA>
      ${QORVA_DEMO_DIR}/UI ${CMAKE_BINARY_DIR}/artifacts/console)
  set_tests_properties(console_page_e2e PROPERTIES
    ENVIRONMENT "NODE_PATH=${QORVA_NODE_MODULES}" TIMEOUT 360)
elseif(QORVA_NODE AND QORVA_NODE_MODULES)
  # The same test drives QORVA.exe under Wine from the Linux host's node and Chromium. The
  # command is a Linux program, not a target, so CTest runs it without the emulator; the test
  # starts the Windows programs through it.
  add_test(NAME console_page_e2e
    COMMAND ${QORVA_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/page_e2e.cjs $<TARGET_FILE:QORVA>
      ${QORVA_DEMO_DIR}/UI ${CMAKE_BINARY_DIR}/artifacts/console ${CMAKE_SOURCE_DIR}/scripts/wine-run
      $<TARGET_FILE:qorva_test_child>)
  set_tests_properties(console_page_e2e PROPERTIES
    ENVIRONMENT "NODE_PATH=${QORVA_NODE_MODULES}" TIMEOUT 900 RESOURCE_LOCK qorva_console_claim)
endif()

# The GTK window's own tests, on Linux alone.
if(NOT WIN32)
  # The native window under a private Xvfb: size, background, a screenshot as the artefact.
  find_program(QORVA_XVFB Xvfb)
  if(QORVA_XVFB)
    add_test(NAME console_native_window_smoke
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/native_window_smoke.sh $<TARGET_FILE:QORVA>
        ${QORVA_DEMO_DIR}/UI ${CMAKE_BINARY_DIR}/artifacts/console/native-window.png)
    set_tests_properties(console_native_window_smoke PROPERTIES TIMEOUT 240)

    # One console per user, natively: a second start brings the minimised window back and ends.
    set(_native_instance ${CMAKE_CURRENT_SOURCE_DIR}/tests/native_single_instance.sh
      $<TARGET_FILE:QORVA> ${QORVA_DEMO_DIR}/UI ${CMAKE_SOURCE_DIR}/data/qorva.desktop.in)
    add_test(NAME console_native_single_instance COMMAND ${_native_instance})
    # A native run leaves nothing in a fresh HOME (the web context is ephemeral).
    add_test(NAME console_native_fresh_home COMMAND ${_native_instance} --fresh-home)
    set_tests_properties(console_native_single_instance console_native_fresh_home PROPERTIES
      TIMEOUT 240 SKIP_RETURN_CODE 77)
  endif()
endif()
