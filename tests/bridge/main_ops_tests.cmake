# The main window's and the connection manager's job bodies, in process.
norvalis_test(bridge_main_ops_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_peers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_system_test.cpp LIBS norvalis_core)
# The same operations through the exports of libnorvalis.so (dlopen only).
norvalis_test(bridge_main_export_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_exports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_system_exports_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_ids_exports_test.cpp
  LIBS norvalis_bridge_client nlohmann_json::nlohmann_json PkgConfig::X11
  # They need the user's IPC channels free: no host server, no other "_cm".
  PROPERTIES RESOURCE_LOCK norvalis_user_main_ipc)
# The connection manager's operations through the exports, against a scripted
# host connection on the library's real "_cm" socket.
norvalis_test(bridge_cm_export_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cm_exports_test.cpp
  LIBS norvalis_bridge_client norvalis_ipc nlohmann_json::nlohmann_json
  PROPERTIES RESOURCE_LOCK norvalis_user_main_ipc)
target_include_directories(bridge_cm_export_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/ui_cm_interface)
