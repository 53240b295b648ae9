# The sync engine's benchmarks: figures printed, nothing asserted (run bench/run).
add_executable(qvx_engine_bench ${CMAKE_SOURCE_DIR}/bench/engine_bench.cpp)
target_link_libraries(qvx_engine_bench PRIVATE qvx_core)
target_include_directories(qvx_engine_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
target_compile_definitions(qvx_engine_bench PRIVATE QVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_target_properties(qvx_engine_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
