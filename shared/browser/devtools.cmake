# The DevTools client and live pages: the connection and sessions (cdp), the live-page registry and the browser
# attachment (live), navigation and page information (page), and the state folder accessor.
add_library(qel_devtools cdp.cc live.cc live_browser.cc page.cc)
target_link_libraries(qel_devtools PUBLIC qel_net qel_runtime qel_json qel_kit)

qel_test(cdp_test SOURCES cdp_test.cc LIBS qel_devtools qel_devtools_peer LABELS unit runtime TIMEOUT 60)
qel_test(live_test SOURCES live_test.cc live_browser_test.cc LIBS qel_devtools qel_devtools_peer LABELS unit runtime
  TIMEOUT 60)
# Against Debian's headless shell, started once for the binary, and a loopback page server.
qel_test(devtools_browser_test SOURCES browser_test.cc testing/real_browser.cc
  LIBS qel_devtools qel_process qel_process_async LABELS browser TIMEOUT 120)

# The automation script and the US keyboard layout, taken out of the pinned playwright-core (installed by
# scripts/setup from package.json and its lock file) and compiled in. The bundle and both results are checked by
# size and SHA-256.
find_program(QEL_NODE node REQUIRED)
set(QEL_PLAYWRIGHT_DIR ${PROJECT_SOURCE_DIR}/node_modules/playwright-core)
set(QEL_AUTOMATION_ASSETS ${PROJECT_BINARY_DIR}/generated/shared/browser/automation_assets.cc)
add_custom_command(OUTPUT ${QEL_AUTOMATION_ASSETS}
  COMMAND ${QEL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/assets/extract.mjs ${QEL_PLAYWRIGHT_DIR} 1.61.1
    3352341 6be5c2ea035554e9b184b1dbc7aa5e7f1fb428dd1b5c202022858dcfae9bee27
    311009 9e3eee05873e664c48f2b7993edfb90cd505137486fba5eeea9cc5ec20468e2f
    111 7637 ${QEL_AUTOMATION_ASSETS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/assets/extract.mjs ${QEL_PLAYWRIGHT_DIR}/lib/coreBundle.js
    ${QEL_PLAYWRIGHT_DIR}/package.json
  COMMENT "Extracting the automation script and keyboard layout from playwright-core"
  VERBATIM)

# Input and automation on a page: the compiled-in assets (inject), key presses (keys), mouse and text input
# (input), and the browser tool's level filter and click modifiers (rules).
add_library(qel_automation inject.cc keys.cc input.cc rules.cc record.cc page_evaluate.cc ${QEL_AUTOMATION_ASSETS})
target_link_libraries(qel_automation PUBLIC qel_devtools qel_runtime qel_json qel_kit)
target_compile_options(qel_automation PRIVATE -Wno-mismatched-new-delete)

qel_test(automation_test SOURCES keys_test.cc input_test.cc rules_test.cc inject_test.cc record_test.cc
  page_evaluate_test.cc
  LIBS qel_automation qel_devtools_peer LABELS unit runtime TIMEOUT 60)
qel_test(automation_browser_test SOURCES automation_browser_test.cc testing/real_browser.cc
  LIBS qel_automation qel_process qel_process_async LABELS browser TIMEOUT 120)

# Saved sign-ins per site.
add_library(qel_signin signin.cc)
target_link_libraries(qel_signin PUBLIC qel_devtools qel_runtime qel_json qel_kit)
target_compile_options(qel_signin PRIVATE -Wno-mismatched-new-delete)
