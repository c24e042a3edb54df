// modemsim's stdio commands against lrzsz, with this suite's transfer
// programs on the near end of the line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/common/line_io.h"
#include "tests/common/linesim.h"

TEST(ModemsimLrzsz, FilesCrossBothWaysThroughStdioCommands)
{
    // The test skips itself when lrzsz_p reports that sx and rx are missing.
    if (!lrzsz_p())
        GTEST_SKIP() << "lrzsz (sx, rx) is not installed";
    work_dir dir;
    std::string remote = dir.file("remote"), local = dir.file("local");
    ASSERT_EQ(mkdir(remote.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 251);
    ASSERT_TRUE(write_file(remote + "/hello.bin", data));

    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    // Both stdio commands run in the remote directory: get sends hello.bin with sx and put
    // receives it back as back.bin with rx.
    pid_t modem = spawn({bin("modemsim"), "-q", "-t", "60", "-a", "1", "-w", "0.1", "-W", "0.5",
                         "-C", remote, "-s", "get=sx -k -q hello.bin", "-s",
                         "put=rx -c -q back.bin", l.b});
    int fa = open_raw(l.a);
    ASSERT_GE(fa, 0);
    // Dials the answering number and waits for the host's "$ " prompt.
    ASSERT_TRUE(write_all(fa, "ATD1\r"));
    ASSERT_NE(read_until(fa, "$ ", 3000).find("$ "), std::string::npos);

    // The sender waits for our start byte; lrzsz pads its last block too.
    ASSERT_TRUE(write_all(fa, "get\r"));
    ASSERT_NE(read_until(fa, "Starting get.", 3000).find("Starting get."), std::string::npos);
    // Side a is closed so that xrecv1k can open it itself, through the path given in COM1.
    close(fa);
    std::string com1 = "COM1=" + l.a;
    pid_t recv = spawn({bin("xrecv1k"), "1", "9600", "1", "got.bin"}, {local, {com1}});
    EXPECT_EQ(wait_exit(recv, 30000), 0);
    std::string got;
    ASSERT_TRUE(read_file(local + "/got.bin", &got));
    // Only the first 3000 bytes are compared, since the received file may end in padding.
    EXPECT_TRUE(got.substr(0, data.size()) == data) << got.size() << " bytes";

    // Reopening a after the transfer reads the command's end report and the next prompt.
    fa = open_raw(l.a);
    EXPECT_NE(read_until(fa, "$ ", 5000).find("get ended with code 0."), std::string::npos);
    ASSERT_TRUE(write_all(fa, "put\r"));
    ASSERT_NE(read_until(fa, "Starting put.", 3000).find("Starting put."), std::string::npos);
    close(fa);
    pid_t send = spawn({bin("xsend1k"), "1", "9600", "1", "got.bin"}, {local, {com1}});
    EXPECT_EQ(wait_exit(send, 30000), 0);
    std::string back;
    ASSERT_TRUE(read_file(remote + "/back.bin", &back));
    EXPECT_TRUE(back.substr(0, data.size()) == data) << back.size() << " bytes";

    fa = open_raw(l.a);
    EXPECT_NE(read_until(fa, "$ ", 5000).find("put ended with code 0."), std::string::npos);
    close(fa);
    // The modem must exit with code 0 when stopped.
    EXPECT_EQ(stop(modem), 0);
    stop(l.pid);
}
