// linesim --replay: a recorded line trace plays the far end of a port.
#pragma once

#include <stdint.h>

// The replay's exit codes (1 stays linesim's for bad options).
enum {
    REPLAY_DONE = 0,       // the recording played to its end and the program let go
    REPLAY_BAD_TRACE = 2,  // not a trace, no such port, nothing to play
    REPLAY_DIFFERENT = 3,  // the program sent something else than the recording
    REPLAY_IDLE = 4,       // the program stopped: nothing expected came for the idle time
    REPLAY_STOPPED = 99,   // SIGINT, SIGTERM or SIGHUP before the end
};

struct replay_options {
    const char *trace_path;
    const char *port;   // COM1..COM4 or a device as the claims name it; null: the only one
    double pace;        // factor on the recorded gaps (0: none)
    bool lenient_p;     // go on after a difference
    int64_t idle_ns;    // 0: wait for ever
    bool quiet_p;       // no summary at the end
};

// Reads the trace and picks out the port's records; false (with the
// reason on standard error) when there is nothing to replay.
bool replay_load(const replay_options *options);

// Plays the recording on a pty's master; the slave is held open until the
// recording is played (then closed, so that the program's last close shows).
// Returns one of the exit codes above.
int replay_run(int signal_fd, int master, int *slave);
