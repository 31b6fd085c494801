# The DevTools client and live pages: the connection and sessions (cdp), the live-page registry and the browser
# attachment (live), navigation and page information (page), and the state folder accessor.
add_library(qel_devtools cdp.cc live.cc attach.cc page.cc)
target_link_libraries(qel_devtools PUBLIC qel_link qel_runtime qel_json qel_kit)

qel_test(cdp_test SOURCES cdp_test.cc LIBS qel_devtools qel_devtools_peer LABELS unit runtime TIMEOUT 60)
qel_test(live_test SOURCES live_test.cc attach_test.cc LIBS qel_devtools qel_devtools_peer LABELS unit runtime
  TIMEOUT 60)
# Against Debian's headless shell, started once for the binary, and a loopback page server.
qel_test(devtools_browser_test SOURCES browser_test.cc testing/real_browser.cc
  LIBS qel_devtools qel_process qel_process_async LABELS browser TIMEOUT 120)
