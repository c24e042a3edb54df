// --help and --version: every program answers on standard output and ends
// with 0, without touching a port or a file.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/about.h"
#include "tests/common/process.h"

namespace {

struct answer {
    int code;
    std::string out;
};

// Standard output only; standard error is dropped, so nothing may hide there.
answer ask(const std::string &program, const char *option)
{
    std::string command = std::string(BIN_DIR) + "/" + program + " " + option + " 2>/dev/null </dev/null";
    answer a;
    a.code = shell_output(command, &a.out);
    return a;
}

TEST(FaultsOptions, EveryProgramAnswersHelpAndVersion)
{
    const char *programs[] = {"plover", "wren", "xsend1k", "xsendcrc", "xsendsum", "xrecv1k", "xrecvsum", "kestrel"};
    for (const char *program : programs) {
        SCOPED_TRACE(program);
        answer help = ask(program, "--help");
        EXPECT_EQ(0, help.code) << help.out;
        EXPECT_EQ(0u, help.out.find(std::string("Usage: ") + program + " ")) << help.out;
        EXPECT_NE(std::string::npos, help.out.find("Exit codes:")) << help.out;
        EXPECT_NE(std::string::npos, help.out.find("99   Ctrl-C")) << help.out;
        answer version = ask(program, "--version");
        EXPECT_EQ(0, version.code) << version.out;
        EXPECT_EQ(std::string(program) + " " + SUITE_VERSION + "\n", version.out);
        // Anything else is still the program's own argument: no answer, the usage.
        answer other = ask(program, "--helpx --version");
        EXPECT_NE(0, other.code) << other.out;
        EXPECT_EQ(std::string::npos, other.out.find("Exit codes:")) << other.out;
    }
}

}  // namespace
