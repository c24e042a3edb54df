# XMODEM figures: run bin/xmodem_bench.
add_executable(xmodem_bench xmodem_bench.cpp)
target_link_libraries(xmodem_bench util)
target_compile_definitions(xmodem_bench PRIVATE BIN_DIR="$<TARGET_FILE_DIR:xsend1k>")
add_dependencies(xmodem_bench xsend1k xrecv1k linesim)
