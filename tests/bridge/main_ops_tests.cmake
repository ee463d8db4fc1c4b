# The main window's and the connection manager's job bodies.
file(GLOB BRIDGE_MAIN_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*main*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/*cm*_test.cpp)
norvalis_test(bridge_main_ops_tests SOURCES ${BRIDGE_MAIN_TESTS} LIBS norvalis_core)
