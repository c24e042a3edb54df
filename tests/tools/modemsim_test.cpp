// modemsim: the modem's AT dialogue and the remote host's login and
// commands, as a table of exchanges over linesim.
#include <gtest/gtest.h>

#include "tests/common/line_io.h"
#include "tests/common/linesim.h"

namespace {

// One step of the dialogue: send is written as it is, then the line is read until expect arrives
// or 4 s pass. must_not is searched in everything read during that step, so a password that is
// echoed back shows up there. behaviour labels the failure messages.
struct exchange {
    const char *send;
    const char *expect;      // must arrive after the send
    const char *must_not;    // must not be among what arrived (or null)
    const char *behaviour;
};

// The steps run in order against one modem, so each depends on the state the earlier ones left. An
// empty send only reads, and after "upper" has taken its five bytes, that read gets the command's
// end. The last four steps make three failed logins, the third of which hangs up.
const exchange dialogue[] = {
    {"AT\r", "\r\nOK\r\n", nullptr, "a bare AT is answered OK"},
    {"ATZ E1 &F S0=0\r", "\r\nOK\r\n", nullptr, "settings commands are accepted"},
    {"ATJ\r", "\r\nERROR\r\n", nullptr, "an unknown command is an error"},
    {"hello\r", "hello\r\n", "OK", "a line without AT is echoed and ignored"},
    {"ATDT555-0000\r", "\r\nBUSY\r\n", nullptr, "a busy number gives BUSY"},
    {"ATDT 999\r", "\r\nNO CARRIER\r\n", nullptr, "an unknown number gives NO CARRIER"},
    {"ATDT5551234\r", "\r\nCONNECT 9600\r\nWelcome.\r\n\r\nlogin: ", nullptr,
     "the answering number connects and the host asks for a login"},
    {"demo\r", "Password: ", nullptr, "the host asks for the password"},
    {"wrong\r", "Login incorrect.\r\nlogin: ", "wrong", "a wrong password is refused, unechoed"},
    {"demo\r", "Password: ", nullptr, "the login is asked again"},
    {"secret\r", "Logged in as demo.\r\nCommands: hello upper port bye\r\n$ ", "secret",
     "the right password logs in and lists the commands"},
    {"nosuch\r", "nosuch: unknown command.", nullptr, "an unknown command is refused"},
    {"hello\r", "Starting hello.hi from the host\n\r\nhello ended with code 0.\r\n$ ", nullptr,
     "a stdio command's output reaches the line"},
    {"upper\r", "Starting upper.", nullptr, "a stdio command starts"},
    {"abcde", "ABCDE", nullptr, "... and reads its input from the line"},
    {"", "upper ended with code 0.\r\n$ ", nullptr, "... and its end is told"},
    {"port\r", "Starting port.via COM1\r\n\r\nport ended with code 0.\r\n$ ", nullptr,
     "a port command reaches the line through COM1"},
    {"+++", "\r\nOK\r\n", nullptr, "+++ and a second of silence give command mode"},
    {"ATO\r", "CONNECT 9600\r\n", nullptr, "ATO goes back online"},
    {"bye\r", "Goodbye.\r\n\r\nNO CARRIER\r\n", nullptr, "bye hangs up"},
    {"AT\r", "\r\nOK\r\n", nullptr, "the modem is back in command mode"},
    {"ATDT5551234\r", "login: ", nullptr, "a second call connects"},
    {"x\r", "Password: ", nullptr, "a wrong user ..."},
    {"y\r", "login: ", nullptr, "... is refused"},
    {"x\ry\r", "login: ", nullptr, "... twice"},
    {"x\ry\r", "Login incorrect.\r\n\r\nNO CARRIER\r\n", nullptr,
     "three failed logins hang up"},
};

}  // namespace

TEST(Modemsim, DialLoginCommandsAndHangUp)
{
    work_dir dir;
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    // The dialogue dials 555-0000 and 5551234 against the numbers given here with and without a
    // dash, so the modem must match them either way. The port command writes to the path in COM1
    // rather than to its standard output.
    pid_t modem = spawn({bin("modemsim"), "-q", "-t", "60", "-a", "555-1234", "-b", "5550000",
                         "-w", "0.1", "-W", "0.1", "--connect", "CONNECT 9600", "--banner",
                         "Welcome.", "-u", "demo", "-p", "secret", "-C", dir.path.c_str(), "-s",
                         "hello=echo hi from the host", "-s", "upper=head -c 5 | tr a-z A-Z",
                         "-c", "port=printf 'via %s\\r\\n' COM1 >\"$COM1\"", l.b});
    int fa = open_raw(l.a);
    ASSERT_GE(fa, 0);
    for (const exchange &e : dialogue) {
        ASSERT_TRUE(write_all(fa, e.send));
        // got holds everything read in this step, up to and including expect if it came.
        std::string got = read_until(fa, e.expect, 4000);
        EXPECT_NE(got.find(e.expect), std::string::npos)
            << e.behaviour << ": sent " << e.send << "; got " << got;
        if (e.must_not) {
            EXPECT_EQ(got.find(e.must_not), std::string::npos) << e.behaviour << ": got " << got;
        }
    }
    close(fa);
    // The modem must exit with code 0 when stopped; linesim is stopped after it.
    EXPECT_EQ(stop(modem), 0);
    stop(l.pid);
}
