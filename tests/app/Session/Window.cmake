# The session window's controller through a fake connection factory and a virtual clock,
# beside a private keyring (the credentials it stores and forgets).
tevalo_add_test(app_session_window_controller_tests
  SOURCES SessionWindowControllerTests.cpp
  LIBS tevalo-app-test-support
  GROUP tests_app
  TIMEOUT 120
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_window_controller_tests>)

# Its toolbar, menus, sizing, displays, screenshot and remote shortcuts, the same way; the
# displays menu also against the scripted Apple server on loopback.
tevalo_add_test(app_session_window_chrome_tests
  SOURCES SessionWindowChromeTests.cpp
  LIBS tevalo-app-test-support test-support
  GROUP tests_app
  TIMEOUT 120
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_window_chrome_tests>)

# End to end: Xvfb with openbox and real Xvnc servers, beside a private keyring.
tevalo_add_test(app_session_window_peer_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/DesktopTestMain.cpp
          SessionWindowPeerTests.cpp
  LIBS tevalo-ui test-support Qt6::Test
  GROUP tests_desktop
  LABELS peer
  TIMEOUT 600
  RESOURCE_LOCK xserver
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_window_peer_tests>)

# The test support's reading of a desktop's windows, against xdotool.
tevalo_add_test(test_support_desktop_windows_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/DesktopTestMain.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/DesktopWindowsTests.cpp
  LIBS tevalo-ui test-support Qt6::Test
  GROUP tests_desktop
  LABELS peer
  TIMEOUT 300
  RESOURCE_LOCK xserver)

# The window's widgets offscreen, with the fake presenter.
tevalo_add_test(app_session_window_widget_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp SessionWindowWidgetTests.cpp
  LIBS tevalo-shell-test-support platform-qt Qt6::Test
  GROUP tests_qt
  TIMEOUT 120
  ENV QT_QPA_PLATFORM=offscreen)

# The chrome end to end: menus, toolbar, scaling, full screen and the saved screenshot on
# Xvfb with openbox against Xvnc, the remote keys recorded by xev.
tevalo_add_test(app_session_window_chrome_peer_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/DesktopTestMain.cpp
          SessionWindowChromePeerTests.cpp
  LIBS tevalo-ui test-support Qt6::Test
  GROUP tests_desktop
  LABELS peer
  TIMEOUT 600
  RESOURCE_LOCK xserver
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_window_chrome_peer_tests>)

# The chrome's widgets offscreen, with the fake presenter.
tevalo_add_test(app_session_window_chrome_widget_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp SessionWindowChromeWidgetTests.cpp
  LIBS tevalo-shell-test-support platform-qt Qt6::Test
  GROUP tests_qt
  TIMEOUT 120
  ENV QT_QPA_PLATFORM=offscreen)

include(${CMAKE_CURRENT_LIST_DIR}/Clipboard.cmake)
