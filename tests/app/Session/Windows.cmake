# The session window's sheets, placeholder and menu: their rules without widgets, and the
# widgets offscreen (Qt draws here: no sanitizer run for those).
tevalo_add_test(app_session_sheet_controller_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionSheetControllerTests.cpp
  LIBS tevalo-core
  GROUP tests_app_asan
  LABELS asan
  TIMEOUT 60)

find_package(Qt6 REQUIRED COMPONENTS Test)
tevalo_add_test(app_session_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetTestSupport.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CredentialsSheetTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlaceholderViewTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ConnectionMenuTests.cpp
  LIBS tevalo-ui Qt6::Test
  TIMEOUT 120
  ENV QT_QPA_PLATFORM=offscreen)
# The placeholder again on a screen of two device pixels per point.
if(TARGET app_session_windows_tests)
  add_test(NAME app_session_windows_hidpi_tests
    COMMAND app_session_windows_tests --gtest_filter=PlaceholderView.*)
  set_tests_properties(app_session_windows_hidpi_tests PROPERTIES
    TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2")
endif()

# The same on a real X server with openbox (started by the test), typed through xdotool.
tevalo_add_test(app_session_windows_desktop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetTestSupport.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SessionWindowsDesktopTests.cpp
  LIBS tevalo-ui test-support Qt6::Test
  LABELS peer
  TIMEOUT 240
  RESOURCE_LOCK xserver)
