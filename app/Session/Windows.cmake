# The session window's sheets, placeholder and menu. The rules without widgets go to
# tevalo-core, the widgets and their interface files to tevalo-ui.
target_sources(tevalo-core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TVOAuthenticationWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPlaceholderScreenshotController.cpp)
target_sources(tevalo-ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TVOAuthenticationWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOAuthenticationWindow.ui
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionMenu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPasteboardProgressWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPasteboardProgressWindow.ui
  ${CMAKE_CURRENT_LIST_DIR}/TVOPlaceholderScreenshotView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPlaceholderScreenshotView.h
  ${CMAKE_CURRENT_LIST_DIR}/TVOPlaceholderScreenshotView.ui)
