# The clipboard: the bridge on a pasteboard in memory and the pasteboard over QClipboard
# (offscreen), the relay of the session window's controller, and the whole road under Xvfb
# with openbox against Xvnc and a scripted Apple server.
tevalo_add_test(app_session_clipboard_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp PasteboardContentManagerTests.cpp
  LIBS tevalo-ui platform-qt
  GROUP tests_qt
  TIMEOUT 60
  ENV QT_QPA_PLATFORM=offscreen
  DEFINITIONS TEVALO_RESOURCE_DIR="${TEVALO_RESOURCE_DIR}")

tevalo_add_test(app_session_clipboard_controller_tests
  SOURCES SessionClipboardControllerTests.cpp
  LIBS tevalo-app-test-support
  GROUP tests_app
  TIMEOUT 120
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_clipboard_controller_tests>)

tevalo_add_test(app_session_clipboard_peer_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/DesktopTestMain.cpp
          SessionClipboardPeerTests.cpp
  LIBS tevalo-ui test-support Qt6::Test
  GROUP tests_desktop
  LABELS peer
  TIMEOUT 300
  RESOURCE_LOCK xserver
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_clipboard_peer_tests>)

tevalo_add_test(app_session_clipboard_apple_tests
  SOURCES SessionClipboardAppleTests.cpp
  LIBS tevalo-app-test-support test-support
  GROUP tests_app
  TIMEOUT 180
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh
          $<TARGET_FILE:app_session_clipboard_apple_tests>)

tevalo_add_test(app_session_clipboard_widget_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp SessionClipboardWidgetTests.cpp
  LIBS tevalo-shell-test-support platform-qt Qt6::Test
  GROUP tests_qt
  TIMEOUT 120
  ENV QT_QPA_PLATFORM=offscreen)
