# The session window: its controller (logic without widgets, in tevalo-core) and the window
# with its interface file and desktop notifications (tevalo-ui).
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_sources(tevalo-core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowControllerEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowControllerDisplays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowControllerShortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowControllerToolbar.cpp)
target_sources(tevalo-ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowChrome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindow.ui
  ${CMAKE_CURRENT_LIST_DIR}/TVODesktopNotifications.cpp)
target_link_libraries(tevalo-ui PRIVATE Qt6::DBus)
