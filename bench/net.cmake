# A port on the network at speed: run bin/net_bench (needs ser2net).
add_executable(net_bench net_bench.cpp)
target_compile_definitions(net_bench PRIVATE BIN_DIR="$<TARGET_FILE_DIR:xsend1k>")
add_dependencies(net_bench xsend1k xrecv1k linesim)
