# Loading the recent peers through the export against loading the records.
if(TARGET norvalis_bridge_client)
  norvalis_bench(bench_bridge_main SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_peers_bench.cpp
    LIBS norvalis_bridge_client norvalis_test_support vexo_common)
endif()
