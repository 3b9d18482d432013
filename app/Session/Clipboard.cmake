# The clipboard: the pasteboard over QClipboard, the clipboard bridge and the RTF reader
# (tevalo-core, no widgets), and the session window's relay.
target_sources(tevalo-core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowControllerClipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPasteboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVOPasteboardContentManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TVORtfText.cpp)
target_sources(tevalo-ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TVOConnectionWindowClipboard.cpp)
