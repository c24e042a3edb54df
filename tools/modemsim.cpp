// modemsim: the far end of a serial line, a Hayes-style modem with a remote
// host behind it.
//
// In command mode it answers AT commands.  ATD dials: after a delay the
// numbers it is told to answer give CONNECT, the busy ones BUSY, any other
// NO CARRIER.  Once connected the remote host plays a login dialogue and a
// small shell whose commands are the ones given on the command line; "bye"
// (or "logout", "exit") hangs up with NO CARRIER, and so does "+++" followed
// by a second of silence, then ATH.
//
// A command runs in one of two ways:
//   -c NAME=COMMAND  a program that opens the port itself (COM1 names this
//                    line); modemsim leaves the line alone until it ends;
//   -s NAME=COMMAND  a program with its standard input and output on the
//                    line (lrzsz sx/rx); modemsim relays through a socket
//                    pair, so the program's flushes of its own input cannot
//                    throw away bytes of the line.
// Before a command the host says "Starting NAME." (no line end) and waits
// the start delay, so the caller can get its own end ready; afterwards it
// waits the same delay, throws away what came in meanwhile, says on a line
// of its own "NAME ended with code N." and shows the prompt again.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tools/simcommon.h"

enum {
    MAX_NUMBERS = 16,
    MAX_COMMANDS = 16,
    NUMBER_SIZE = 32,
    TYPED_SIZE = 128,     // one typed line, AT command or shell input
    LOGIN_ATTEMPTS = 3,   // wrong logins before the host hangs up
    RELAY_CHUNK = 4096,
    EXIT_USAGE = 1,
    EXIT_SETUP = 2,
    CHAR_CR = 0x0D,
    CHAR_LF = 0x0A,
    CHAR_BS = 0x08,
    CHAR_DEL = 0x7F,
    ESCAPE_CHAR = '+',
    ESCAPE_COUNT = 3,
};

static const int64_t DEFAULT_DIAL_DELAY_NS = NS_PER_SECOND;
static const int64_t DEFAULT_START_DELAY_NS = NS_PER_SECOND;
static const int64_t ESCAPE_GUARD_NS = NS_PER_SECOND;

struct remote_command {
    const char *name;
    const char *command;
    bool stdio_p;  // standard input and output on the line
};

static struct {
    const char *line_path;
    const char *answer[MAX_NUMBERS];
    int answer_count;
    const char *busy[MAX_NUMBERS];
    int busy_count;
    int64_t dial_delay_ns;
    int64_t start_delay_ns;
    const char *connect_text;
    const char *banner;
    const char *user;
    const char *password;
    const char *login_prompt;
    const char *password_prompt;
    const char *prompt;
    remote_command commands[MAX_COMMANDS];
    int command_count;
    const char *directory;
    int64_t time_limit_ns;
    bool quiet_p;
} options;

// Where the simulator is in its dialogue.
enum phase {
    PHASE_COMMAND,  // modem command mode: AT commands
    PHASE_DIALING,  // ATD given, result due at phase_until
    PHASE_ONLINE,   // connected, bytes go to the remote host
    PHASE_STARTING, // "Starting NAME." said, command due at phase_until
    PHASE_RUNNING,  // the command runs
    PHASE_SETTLING, // the command ended, the host speaks again at phase_until
};

enum host_state { HOST_USER, HOST_PASSWORD, HOST_SHELL };

static struct {
    int line;
    int signal_fd;
    phase now;
    int64_t phase_until;
    bool connected_p;  // a call stands (online, or command mode after +++)
    bool echo_p;     // modem command echo (ATE)
    char typed[TYPED_SIZE];
    size_t typed_len;
    char dialled[NUMBER_SIZE];
    host_state host;
    char user[TYPED_SIZE];
    int failed_logins;
    int plus_count;
    int64_t escape_at;  // "+++" seen: command mode at this time unless more comes
    const remote_command *command;
    pid_t child;
    int child_status;
    int relay;  // our end of the socket pair of a stdio command, or -1
} sim;

static void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void note(const char *format, ...)
{
    if (options.quiet_p)
        return;
    va_list ap;
    va_start(ap, format);
    fputs("modemsim: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

static void say(const char *text)
{
    write_all(sim.line, text, strlen(text));
}

static void say_line(const char *text)
{
    say(text);
    say("\r\n");
}

static void result(const char *code)
{
    note("result %s", code);
    say("\r\n");
    say_line(code);
}

static void usage(void)
{
    fputs("usage: modemsim [options] LINE\n"
          "A Hayes-style modem and a remote host on the serial line LINE (a tty path).\n"
          "  -a, --answer NUMBER       a number that answers with CONNECT (repeatable)\n"
          "  -b, --busy NUMBER         a number that gives BUSY (repeatable); others: NO CARRIER\n"
          "  -w, --dial-delay S        seconds from ATD to its result (default 1)\n"
          "  -W, --start-delay S       seconds between \"Starting NAME.\" and the command,\n"
          "                            and after it ends (default 1)\n"
          "      --connect TEXT        the connect message (default CONNECT)\n"
          "      --banner TEXT         what the host says on connecting\n"
          "  -u, --user NAME           ask for a login with this name\n"
          "  -p, --password WORD       ... and this password\n"
          "      --login-prompt TEXT   (default \"login: \")\n"
          "      --password-prompt TEXT (default \"Password: \")\n"
          "      --prompt TEXT         the shell prompt (default \"$ \")\n"
          "  -c, --command NAME=CMD    shell command NAME runs CMD with COM1 set to LINE\n"
          "  -s, --stdio NAME=CMD      shell command NAME runs CMD with stdin/stdout on the line\n"
          "  -C, --directory DIR       run commands in DIR\n"
          "  -t, --time-limit S        end after S seconds\n"
          "  -q, --quiet               no event notes on standard error\n"
          "Ends on SIGINT, SIGTERM or SIGHUP.\n",
          stderr);
}

static bool add_command(const char *text, bool stdio_p)
{
    const char *eq = strchr(text, '=');
    if (!eq || eq == text || options.command_count == MAX_COMMANDS) {
        fprintf(stderr, "modemsim: bad command %s (NAME=COMMAND)\n", text);
        return false;
    }
    remote_command *c = &options.commands[options.command_count++];
    c->name = strndup(text, (size_t)(eq - text));
    c->command = eq + 1;
    c->stdio_p = stdio_p;
    return true;
}

static bool add_number(const char **list, int *count, const char *number)
{
    if (*count == MAX_NUMBERS) {
        fputs("modemsim: too many numbers\n", stderr);
        return false;
    }
    list[(*count)++] = number;
    return true;
}

static bool parse_options(int argc, char **argv)
{
    enum { OPT_CONNECT = 256, OPT_BANNER, OPT_LOGIN_PROMPT, OPT_PASSWORD_PROMPT, OPT_PROMPT };
    static const struct option long_options[] = {
        {"answer", required_argument, nullptr, 'a'},
        {"busy", required_argument, nullptr, 'b'},
        {"dial-delay", required_argument, nullptr, 'w'},
        {"start-delay", required_argument, nullptr, 'W'},
        {"connect", required_argument, nullptr, OPT_CONNECT},
        {"banner", required_argument, nullptr, OPT_BANNER},
        {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'},
        {"login-prompt", required_argument, nullptr, OPT_LOGIN_PROMPT},
        {"password-prompt", required_argument, nullptr, OPT_PASSWORD_PROMPT},
        {"prompt", required_argument, nullptr, OPT_PROMPT},
        {"command", required_argument, nullptr, 'c'},
        {"stdio", required_argument, nullptr, 's'},
        {"directory", required_argument, nullptr, 'C'},
        {"time-limit", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options.dial_delay_ns = DEFAULT_DIAL_DELAY_NS;
    options.start_delay_ns = DEFAULT_START_DELAY_NS;
    options.connect_text = "CONNECT";
    options.banner = "Connected to the modemsim host.";
    options.login_prompt = "login: ";
    options.password_prompt = "Password: ";
    options.prompt = "$ ";
    int c;
    while ((c = getopt_long(argc, argv, "a:b:w:W:u:p:c:s:C:t:qh", long_options, nullptr)) != -1) {
        bool ok_p = true;
        switch (c) {
        case 'a': ok_p = add_number(options.answer, &options.answer_count, optarg); break;
        case 'b': ok_p = add_number(options.busy, &options.busy_count, optarg); break;
        case 'w': ok_p = parse_seconds(optarg, &options.dial_delay_ns); break;
        case 'W': ok_p = parse_seconds(optarg, &options.start_delay_ns); break;
        case 't': ok_p = parse_seconds(optarg, &options.time_limit_ns); break;
        case OPT_CONNECT: options.connect_text = optarg; break;
        case OPT_BANNER: options.banner = optarg; break;
        case 'u': options.user = optarg; break;
        case 'p': options.password = optarg; break;
        case OPT_LOGIN_PROMPT: options.login_prompt = optarg; break;
        case OPT_PASSWORD_PROMPT: options.password_prompt = optarg; break;
        case OPT_PROMPT: options.prompt = optarg; break;
        case 'c': ok_p = add_command(optarg, false); break;
        case 's': ok_p = add_command(optarg, true); break;
        case 'C': options.directory = optarg; break;
        case 'q': options.quiet_p = true; break;
        default: usage(); return false;
        }
        if (!ok_p) {
            fprintf(stderr, "modemsim: bad value %s for -%c\n", optarg, c < 256 ? c : '-');
            return false;
        }
    }
    if (optind + 1 != argc) {
        usage();
        return false;
    }
    options.line_path = argv[optind];
    return true;
}

// Dial strings compare by their digits (and * #): "555-1234" is 5551234.
static void number_digits(const char *text, char *out)
{
    size_t n = 0;
    for (; *text && n + 1 < NUMBER_SIZE; text++)
        if ((*text >= '0' && *text <= '9') || *text == '*' || *text == '#')
            out[n++] = *text;
    out[n] = '\0';
}

static bool number_listed_p(const char *const *list, int count, const char *digits)
{
    char listed[NUMBER_SIZE];
    for (int i = 0; i < count; i++) {
        number_digits(list[i], listed);
        if (strcmp(listed, digits) == 0)
            return true;
    }
    return false;
}

static void enter(phase p, int64_t until)
{
    sim.now = p;
    sim.phase_until = until;
    sim.typed_len = 0;
}

static void show_prompt(void)
{
    if (sim.host == HOST_USER)
        say(options.login_prompt);
    else if (sim.host == HOST_PASSWORD)
        say(options.password_prompt);
    else
        say(options.prompt);
}

static void hang_up(void)
{
    note("hang up");
    sim.connected_p = false;
    sim.plus_count = 0;
    sim.escape_at = -1;
    enter(PHASE_COMMAND, -1);
    result("NO CARRIER");
}

static void connect_call(void)
{
    note("dial %s: answered", sim.dialled);
    sim.connected_p = true;
    sim.host = options.user ? HOST_USER : HOST_SHELL;
    sim.failed_logins = 0;
    sim.plus_count = 0;
    sim.escape_at = -1;
    enter(PHASE_ONLINE, -1);
    result(options.connect_text);
    if (options.banner[0] != '\0') {
        say_line(options.banner);
        say("\r\n");
    }
    show_prompt();
}

static void finish_dial(void)
{
    if (number_listed_p(options.answer, options.answer_count, sim.dialled)) {
        connect_call();
        return;
    }
    enter(PHASE_COMMAND, -1);
    result(number_listed_p(options.busy, options.busy_count, sim.dialled) ? "BUSY" : "NO CARRIER");
}

// One AT command line: says OK or ERROR, or starts a dial whose result
// comes later.
static void at_command(const char *line)
{
    if (strncasecmp(line, "AT", 2) != 0)
        return;  // not a command: a modem ignores it
    const char *p = line + 2;
    while (*p) {
        char c = (char)(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        p++;
        switch (c) {
        case ' ':
            break;
        case 'D':
            number_digits(p, sim.dialled);
            note("dial %s", sim.dialled);
            enter(PHASE_DIALING, now_ns() + options.dial_delay_ns);
            return;
        case 'E':
            sim.echo_p = *p != '0';
            break;
        case 'Z':
            sim.echo_p = true;
            [[fallthrough]];
        case 'H':
            if (sim.connected_p) {
                note("hang up by AT%c", c);
                sim.connected_p = false;
            }
            break;
        case 'O':
            if (!sim.connected_p) {
                result("NO CARRIER");
                return;
            }
            enter(PHASE_ONLINE, -1);
            result(options.connect_text);
            return;
        case 'S':
            while (*p && strchr("0123456789=?", *p))
                p++;
            continue;
        case '&':
            if (*p)
                p++;
            break;
        case 'Q': case 'V': case 'X': case 'M': case 'L': case 'B': case 'I':
            break;
        default:
            result("ERROR");
            return;
        }
        while (*p >= '0' && *p <= '9')
            p++;
    }
    result("OK");
}

static const remote_command *find_command(const char *name)
{
    for (int i = 0; i < options.command_count; i++)
        if (strcmp(options.commands[i].name, name) == 0)
            return &options.commands[i];
    return nullptr;
}

static void start_command(void)
{
    const remote_command *c = sim.command;
    int pair[2] = {-1, -1};
    if (c->stdio_p && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        note("cannot make a socket pair: %s", strerror(errno));
        sim.child_status = -1;
        enter(PHASE_SETTLING, now_ns() + options.start_delay_ns);
        return;
    }
    note("run %s: %s", c->name, c->command);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (c->stdio_p) {
            dup2(pair[1], 0);
            dup2(pair[1], 1);
            close(pair[0]);
            close(pair[1]);
        } else {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            setenv("COM1", options.line_path, 1);
        }
        close(sim.line);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", c->command, (char *)nullptr);
        _exit(127);
    }
    if (c->stdio_p) {
        close(pair[1]);
        sim.relay = pair[0];
        set_nonblocking(sim.relay);
    }
    if (pid < 0) {
        note("cannot start %s: %s", c->name, strerror(errno));
        sim.child_status = -1;
        enter(PHASE_SETTLING, now_ns() + options.start_delay_ns);
        return;
    }
    sim.child = pid;
    enter(PHASE_RUNNING, -1);
}

static void command_ended(void)
{
    if (sim.relay >= 0) {
        close(sim.relay);
        sim.relay = -1;
    }
    note("%s ended with code %d", sim.command->name, sim.child_status);
    // The command may have changed the line's settings.
    tty_make_raw(sim.line);
    enter(PHASE_SETTLING, now_ns() + options.start_delay_ns);
}

static void settled(void)
{
    // What came in while the command wound down was meant for it.
    tcflush(sim.line, TCIFLUSH);
    char text[TYPED_SIZE + 64];
    snprintf(text, sizeof text, "\r\n%s ended with code %d.", sim.command->name, sim.child_status);
    say_line(text);
    sim.command = nullptr;
    enter(PHASE_ONLINE, -1);
    show_prompt();
}

static void list_commands(void)
{
    say("Commands:");
    for (int i = 0; i < options.command_count; i++) {
        say(" ");
        say(options.commands[i].name);
    }
    say_line(" bye");
}

static void host_line(const char *line)
{
    switch (sim.host) {
    case HOST_USER:
        if (line[0] == '\0')
            break;
        snprintf(sim.user, sizeof sim.user, "%s", line);
        sim.host = HOST_PASSWORD;
        break;
    case HOST_PASSWORD:
        if (strcmp(sim.user, options.user) == 0 &&
            (!options.password || strcmp(line, options.password) == 0)) {
            note("login %s", sim.user);
            sim.host = HOST_SHELL;
            say("\r\nLogged in as ");
            say(sim.user);
            say_line(".");
            list_commands();
            break;
        }
        note("login %s refused", sim.user);
        say_line("\r\nLogin incorrect.");
        sim.host = HOST_USER;
        if (++sim.failed_logins >= LOGIN_ATTEMPTS) {
            hang_up();
            return;
        }
        break;
    case HOST_SHELL:
        if (line[0] == '\0')
            break;
        if (strcmp(line, "bye") == 0 || strcmp(line, "logout") == 0 || strcmp(line, "exit") == 0) {
            say_line("Goodbye.");
            hang_up();
            return;
        }
        sim.command = find_command(line);
        if (sim.command) {
            // No line end: a caller that waits for this text has then read
            // everything the host says before the command.
            say("Starting ");
            say(line);
            say(".");
            enter(PHASE_STARTING, now_ns() + options.start_delay_ns);
            return;
        }
        say(line);
        say(": unknown command. ");
        list_commands();
        break;
    }
    show_prompt();
}

// Line editing shared by the modem's command mode and the host: true when
// a line end completed the typed line.
static bool edit_typed(uint8_t b, bool echo_p)
{
    if (b == CHAR_LF)
        return false;
    if (b == CHAR_CR) {
        sim.typed[sim.typed_len] = '\0';
        if (echo_p)
            say("\r\n");
        return true;
    }
    if (b == CHAR_BS || b == CHAR_DEL) {
        if (sim.typed_len > 0) {
            sim.typed_len--;
            if (echo_p)
                say("\b \b");
        }
        return false;
    }
    if (sim.typed_len + 1 < TYPED_SIZE)
        sim.typed[sim.typed_len++] = (char)b;
    if (echo_p)
        write_all(sim.line, &b, 1);
    return false;
}

static void line_byte(uint8_t b, int64_t now)
{
    switch (sim.now) {
    case PHASE_COMMAND:
        if (edit_typed(b, sim.echo_p)) {
            char line[TYPED_SIZE];
            memcpy(line, sim.typed, sim.typed_len + 1);
            sim.typed_len = 0;
            at_command(line);
        }
        break;
    case PHASE_DIALING:
        // Any key aborts a dial, as on a real modem.
        enter(PHASE_COMMAND, -1);
        result("NO CARRIER");
        break;
    case PHASE_ONLINE:
        sim.plus_count = b == ESCAPE_CHAR ? sim.plus_count + 1 : 0;
        sim.escape_at = sim.plus_count == ESCAPE_COUNT ? now + ESCAPE_GUARD_NS : -1;
        if (edit_typed(b, sim.host != HOST_PASSWORD)) {
            char line[TYPED_SIZE];
            memcpy(line, sim.typed, sim.typed_len + 1);
            sim.typed_len = 0;
            host_line(line);
        }
        break;
    default:
        break;
    }
}

static void escape_to_command_mode(void)
{
    note("escape to command mode");
    sim.escape_at = -1;
    sim.plus_count = 0;
    enter(PHASE_COMMAND, -1);
    result("OK");
}

// Move what is waiting between the line and a stdio command; false when
// the command has closed its end.
static bool relay_bytes(int from, int to)
{
    uint8_t buf[RELAY_CHUNK];
    ssize_t n = read(from, buf, sizeof buf);
    if (n > 0)
        write_all(to, buf, (size_t)n);
    return n != 0;
}

static void reap_child(void)
{
    int status;
    if (sim.child <= 0 || waitpid(sim.child, &status, WNOHANG) != sim.child)
        return;
    sim.child = -1;
    sim.child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What the command wrote last is still in the socket pair.
    if (sim.relay >= 0) {
        uint8_t buf[RELAY_CHUNK];
        ssize_t n;
        while ((n = read(sim.relay, buf, sizeof buf)) > 0)
            write_all(sim.line, buf, (size_t)n);
    }
    command_ended();
}

// The phases in which the simulator reads the line itself.
static bool listening_p(void)
{
    return sim.now == PHASE_COMMAND || sim.now == PHASE_DIALING || sim.now == PHASE_ONLINE;
}

static void run(void)
{
    int64_t deadline = options.time_limit_ns > 0 ? now_ns() + options.time_limit_ns : -1;
    while (!stop_requested_p()) {
        int64_t now = now_ns();
        if (deadline >= 0 && now >= deadline) {
            note("time limit reached");
            return;
        }
        if (sim.phase_until >= 0 && now >= sim.phase_until) {
            phase was = sim.now;
            sim.phase_until = -1;
            if (was == PHASE_DIALING)
                finish_dial();
            else if (was == PHASE_STARTING)
                start_command();
            else if (was == PHASE_SETTLING)
                settled();
            continue;
        }
        if (sim.now == PHASE_ONLINE && sim.escape_at >= 0 && now >= sim.escape_at) {
            escape_to_command_mode();
            continue;
        }

        // The line is read only where the simulator itself listens, or when
        // it relays for a stdio command.
        bool listen_p = listening_p() || (sim.now == PHASE_RUNNING && sim.relay >= 0);
        struct pollfd fds[3] = {{sim.signal_fd, POLLIN, 0}, {sim.line, 0, 0}, {-1, 0, 0}};
        if (listen_p)
            fds[1].events = POLLIN;
        if (sim.now == PHASE_RUNNING && sim.relay >= 0)
            fds[2] = {sim.relay, POLLIN, 0};
        int64_t wake = deadline;
        int64_t timers[2] = {sim.phase_until, sim.now == PHASE_ONLINE ? sim.escape_at : -1};
        for (int64_t t : timers)
            if (t >= 0 && (wake < 0 || t < wake))
                wake = t;
        if (poll_until(fds, 3, wake, now) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            signal_pipe_drain();
            reap_child();
        }
        if (sim.now == PHASE_RUNNING && sim.relay >= 0) {
            if (fds[1].revents & POLLIN)
                relay_bytes(sim.line, sim.relay);
            if ((fds[2].revents & (POLLIN | POLLHUP)) && !relay_bytes(sim.relay, sim.line)) {
                close(sim.relay);
                sim.relay = -1;
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            uint8_t buf[RELAY_CHUNK];
            ssize_t n = read(sim.line, buf, sizeof buf);
            now = now_ns();
            ssize_t i = 0;
            for (; i < n && listening_p(); i++)
                line_byte(buf[i], now);
            if (i < n)
                note("%d bytes typed ahead of %s dropped", (int)(n - i), sim.command->name);
        }
    }
}

int main(int argc, char **argv)
{
    if (!parse_options(argc, argv))
        return EXIT_USAGE;
    if (options.directory && chdir(options.directory) != 0) {
        fprintf(stderr, "modemsim: cannot enter %s: %s\n", options.directory, strerror(errno));
        return EXIT_SETUP;
    }
    sim.signal_fd = signal_pipe_install(true);
    sim.line = open(options.line_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (sim.signal_fd < 0 || sim.line < 0) {
        fprintf(stderr, "modemsim: cannot open %s: %s\n", options.line_path, strerror(errno));
        return EXIT_SETUP;
    }
    tty_make_raw(sim.line);
    sim.echo_p = true;
    sim.escape_at = -1;
    sim.child = -1;
    sim.relay = -1;
    enter(PHASE_COMMAND, -1);
    note("ready on %s", options.line_path);
    run();
    if (sim.child > 0) {
        kill(sim.child, SIGTERM);
        waitpid(sim.child, nullptr, 0);
    }
    close(sim.line);
    return 0;
}
