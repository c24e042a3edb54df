# plover's figures: run bin/script_bench [seconds].
add_executable(script_bench script_bench.cpp)
target_link_libraries(script_bench util)
target_compile_definitions(script_bench PRIVATE BIN_DIR="$<TARGET_FILE_DIR:plover>")
add_dependencies(script_bench plover xsend1k)
