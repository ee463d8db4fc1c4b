find_package(ZLIB REQUIRED)
# The main window's and the connection manager's job bodies, in process.
norvalis_test(bridge_main_ops_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_peers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_system_test.cpp LIBS norvalis_core)
# The same operations through the exports of libnorvalis.so (dlopen only).
norvalis_test(bridge_main_export_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_exports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_system_exports_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_ids_exports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_rest_exports_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_http_exports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_caches_exports_test.cpp
  LIBS norvalis_bridge_client nlohmann_json::nlohmann_json PkgConfig::X11 ZLIB::ZLIB
  # They need the user's IPC channels free (no host server, no other "_cm"):
  # a /run of their own.
  PRIVATE_RUN)
# The connection manager's operations through the exports, against a scripted
# host connection on the library's real "_cm" socket.
norvalis_test(bridge_cm_export_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cm_exports_test.cpp
  LIBS norvalis_bridge_client norvalis_ipc nlohmann_json::nlohmann_json
  PRIVATE_RUN)
target_include_directories(bridge_cm_export_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/ui_cm_interface)
# A permanent password set through the export against the real host server.
if(TARGET norvalis AND TARGET libnorvalis)
  norvalis_test(bridge_main_password_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_password_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/real_host.cpp
    LIBS norvalis_bridge_client vexo_common PkgConfig::TOMLPP nlohmann_json::nlohmann_json
    TIMEOUT 300
    PRIVATE_RUN)
  target_include_directories(bridge_main_password_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  add_dependencies(bridge_main_password_e2e_tests norvalis libnorvalis)
endif()
# The wallpaper remover on GIO's memory settings backend (a process of its
# own: GIO chooses the backend once) and the permission check's child.
norvalis_test(bridge_main_platform_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_platform_test.cpp
  LIBS norvalis_core PkgConfig::GIO)
# The wallpaper put back by a UI process that ends while it is removed: a
# second program that only loads libnorvalis.so, on GIO's keyfile backend.
if(TARGET norvalis_bridge_client)
  add_executable(wallpaper_exit_child ${CMAKE_CURRENT_LIST_DIR}/wallpaper_exit_child.cpp)
  target_link_libraries(wallpaper_exit_child PRIVATE norvalis_bridge_client)
  norvalis_test(bridge_wallpaper_exit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/wallpaper_exit_test.cpp
    LIBS PkgConfig::GIO)
  target_compile_definitions(bridge_wallpaper_exit_tests PRIVATE
    WALLPAPER_EXIT_CHILD="$<TARGET_FILE:wallpaper_exit_child>")
  add_dependencies(bridge_wallpaper_exit_tests wallpaper_exit_child)
endif()
