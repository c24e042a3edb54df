// linesim --replay: the far end of a recorded port, played from its line
// trace (SERIAL_TRACE).
//
// The trace is written from the program's side, so the far end's view is
// the mirror: a received record is what the replay says, a sent record is
// what it must hear.  The records of every program that claimed the port's
// device (plover and the programs its System statements ran) are one
// stream, in the file's order.  Received bytes are played only once the
// program has sent everything the recording sent before them; how the
// program splits its writes does not matter, only the bytes.
//
// Time: the gaps between records are scaled by the pace, except from a
// release or a claim to the next data record, which keeps its recorded
// length: a hand-off to or from a System command cannot be seen from this
// end, and playing into it would feed a program that is not there yet.
// The bytes themselves cross at the recorded line speed.
#include "tools/replay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/trace_format.h"
#include "tools/simcommon.h"

// The data lines' layout is the trace's own (platform/trace_format.h).
enum {
    BYTES_PER_LINE = TRACE_BYTES_PER_LINE,
    HEX_FIELD = TRACE_HEX_WIDTH,
    DIRECTION_FIELD = TRACE_DIRECTION_WIDTH,  // then a space
    DEVICE_MAX = 32,                 // ports told apart in one trace
    STREAM_KEY_MAX = 64,             // programs' ports open at one time
    LABEL_SIZE = 16,                 // a port's label ("COM1"), with room to spare
    NOTE_MAX = 10,                   // cut lines named one by one
    RESYNC_MAX = 64,                 // bytes a lenient replay looks for to pick up the thread
    READ_CHUNK = 4096,
    REPLAY_RUNNING = -1,             // no exit code yet
    HEX_TEXT_SIZE = TRACE_BYTES_WIDTH + 1,
    START_BITS = 1,
};

static const int64_t MS_NS = 1000000;
// After a difference, what else comes within this time is shown with it.
static const int64_t REPORT_LINGER_NS = 200 * MS_NS;

// One sent or received trace line of the stream.
struct data_record {
    uint32_t line;       // in the trace, from 1
    size_t text;         // where the line starts in the trace's text
    int64_t at_ns;       // on the replay's time scale: scaled gaps, hand-offs kept
    int64_t byte_ns;     // one byte's time on the line, by the last settings
    size_t start;        // the record's bytes in its byte table
    size_t count;
    size_t sent_before;  // received: the sent bytes that come before it
    long after_sent;     // received: the last sent record before it, or -1
    int64_t done_ns;     // sent: when its last byte came from the program
};

struct record_table {
    data_record *items;
    size_t count;
    size_t capacity;
};

struct byte_table {
    uint8_t *items;
    size_t count;
    size_t capacity;
};

// A trace line's common part: "SECONDS NAME[PID] PORT REST".
struct trace_line {
    int64_t at_ns;
    const char *program;
    size_t program_length;
    const char *port;
    size_t port_length;
    const char *rest;
    size_t rest_length;
};

struct device {
    const char *name;
    size_t length;
    unsigned com_labels;  // bit n-1 for each COMn it was claimed as
    const char *program;  // the first claim's program, for a message
    size_t program_length;
    uint32_t line;
};

// Which device each program's port holds now.
struct stream_key {
    const char *program;
    size_t program_length;
    char port[LABEL_SIZE];
    int device;
};

static replay_options opts;

static struct {
    char *text;
    size_t size;
    device device_table[DEVICE_MAX];
    int device_count;
    int chosen;
    stream_key key_table[STREAM_KEY_MAX];
    size_t key_next;  // the slot a new key takes when the table is full
    record_table sent;
    record_table received;
    byte_table sent_bytes;
    byte_table received_bytes;
    int64_t first_ns;  // the stream's first and last records, as recorded
    int64_t last_ns;
    int64_t end_at_ns;  // the last record on the replay's time scale
    uint32_t last_line;
    unsigned notes;
} trace;

static struct {
    int master;
    int *slave;
    paced_queue line;
    size_t next_received;
    size_t matched;       // sent bytes that came as recorded
    size_t current_sent;  // the sent record that holds the next expected byte
    int64_t start_ns;
    int64_t progress_ns;  // the last byte either way, or record played
    bool blocked_p;       // the pty was full at the last write
    bool ending_p;        // all played and matched: waiting for the program to let go
    bool skipping_p;      // lenient, after a difference: looking for the recorded bytes
    bool surplus_p;       // lenient: the program went on sending after the recording's last byte
    uint8_t skipped[RESYNC_MAX];
    size_t skipped_count;
    unsigned differences;
    uint64_t played;
} play;

// --- Tables ---------------------------------------------------------------------

static void *grown(void *items, size_t *capacity, size_t wanted, size_t size)
{
    if (wanted <= *capacity)
        return items;
    size_t next = *capacity ? *capacity * 2 : 1024;
    while (next < wanted)
        next *= 2;
    void *bigger = realloc(items, next * size);
    if (!bigger) {
        fputs("linesim: out of memory reading the trace\n", stderr);
        exit(REPLAY_BAD_TRACE);
    }
    *capacity = next;
    return bigger;
}

static data_record *record_add(record_table *t)
{
    t->items = (data_record *)grown(t->items, &t->capacity, t->count + 1, sizeof *t->items);
    data_record *r = &t->items[t->count++];
    memset(r, 0, sizeof *r);
    return r;
}

static void bytes_add(byte_table *t, const uint8_t *bytes, size_t count)
{
    t->items = (uint8_t *)grown(t->items, &t->capacity, t->count + count, 1);
    memcpy(t->items + t->count, bytes, count);
    t->count += count;
}

// --- Reading trace lines --------------------------------------------------------

static bool starts_with(const char *text, size_t length, const char *prefix)
{
    size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

static bool same_text(const char *a, size_t a_length, const char *b, size_t b_length)
{
    return a_length == b_length && memcmp(a, b, a_length) == 0;
}

static size_t token_length(const char *text, size_t length)
{
    size_t n = 0;
    while (n < length && text[n] != ' ')
        n++;
    return n;
}

// The steady clock's "SECONDS.FRACTION".
static bool parse_time(const char *text, size_t length, int64_t *ns)
{
    size_t i = 0;
    int64_t seconds = 0, fraction = 0, scale = NS_PER_SECOND;
    while (i < length && text[i] >= '0' && text[i] <= '9' && seconds < NS_PER_SECOND)
        seconds = seconds * 10 + (text[i++] - '0');
    if (i == 0)
        return false;
    if (i < length && text[i] == '.') {
        i++;
        while (i < length && text[i] >= '0' && text[i] <= '9') {
            scale /= 10;
            fraction += (text[i++] - '0') * scale;
        }
    }
    *ns = seconds * NS_PER_SECOND + fraction;
    return i == length;
}

static bool parse_trace_line(const char *text, size_t length, trace_line *t)
{
    size_t n = token_length(text, length);
    if (n == length || !parse_time(text, n, &t->at_ns))
        return false;
    text += n + 1;
    length -= n + 1;
    n = token_length(text, length);
    if (n < 4 || n == length || text[n - 1] != ']' || !memchr(text, '[', n))
        return false;
    t->program = text;
    t->program_length = n;
    text += n + 1;
    length -= n + 1;
    n = token_length(text, length);
    if (n == 0 || n >= LABEL_SIZE || n == length)
        return false;
    t->port = text;
    t->port_length = n;
    t->rest = text + n + 1;
    t->rest_length = length - n - 1;
    return t->rest_length > 0;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of "sent     41 54 0d  ...  AT.": the hex field, padded to a full
// line's width, must agree with the text after it, or the line was cut.
static size_t parse_data(const trace_line *t, uint8_t *bytes)
{
    if (t->rest_length < DIRECTION_FIELD + 1 + HEX_FIELD + 2 || t->rest[DIRECTION_FIELD] != ' ' ||
        !(starts_with(t->rest, DIRECTION_FIELD, trace_direction_name(TRACE_SENT)) ||
          starts_with(t->rest, DIRECTION_FIELD, trace_direction_name(TRACE_RECEIVED))))
        return 0;
    const char *field = t->rest + DIRECTION_FIELD + 1;
    size_t length = t->rest_length - DIRECTION_FIELD - 1;
    size_t count = 0;
    while (count < BYTES_PER_LINE) {
        const char *at = field + 3 * count;
        int high = hex_value(at[0]), low = hex_value(at[1]);
        if (high < 0 || low < 0 || at[2] != ' ')
            break;
        bytes[count++] = (uint8_t)(high * 16 + low);
    }
    if (count == 0)
        return 0;
    for (size_t i = 3 * count; i <= HEX_FIELD; i++)
        if (field[i] != ' ')
            return 0;
    const char *text = field + HEX_FIELD + 1;
    if (length - HEX_FIELD - 1 != count)
        return 0;
    for (size_t i = 0; i < count; i++)
        if (text[i] != trace_byte_text(bytes[i]))
            return 0;
    return count;
}

// "claim DEVICE at WALL TIME": the device, which may hold spaces.
static void claim_device(const trace_line *t, const char **name, size_t *length)
{
    static const char at[] = " at ";
    const size_t at_length = sizeof at - 1;
    *name = t->rest + strlen("claim ");
    *length = t->rest_length - strlen("claim ");
    for (size_t i = *length; i >= at_length; i--) {
        if (memcmp(*name + i - at_length, at, at_length) == 0) {
            *length = i - at_length;
            return;
        }
    }
}

static int device_find(const char *name, size_t length)
{
    for (int i = 0; i < trace.device_count; i++)
        if (same_text(trace.device_table[i].name, trace.device_table[i].length, name, length))
            return i;
    return -1;
}

// "COM1".."COM4": its bit, or 0.
static unsigned com_bit(const char *label, size_t length)
{
    if (length == 4 && memcmp(label, "COM", 3) == 0 && label[3] >= '1' && label[3] <= '4')
        return 1u << (label[3] - '1');
    return 0;
}

static stream_key *key_find(const trace_line *t)
{
    for (stream_key &k : trace.key_table)
        if (k.program && same_text(k.program, k.program_length, t->program, t->program_length) &&
            same_text(k.port, strlen(k.port), t->port, t->port_length))
            return &k;
    return nullptr;
}

static stream_key *key_claim(const trace_line *t, int dev)
{
    stream_key *k = key_find(t);
    if (!k) {
        k = &trace.key_table[trace.key_next];
        trace.key_next = (trace.key_next + 1) % STREAM_KEY_MAX;
        k->program = t->program;
        k->program_length = t->program_length;
        memcpy(k->port, t->port, t->port_length);
        k->port[t->port_length] = '\0';
    }
    k->device = dev;
    return k;
}

static void note_cut(uint32_t line)
{
    if (trace.notes++ < NOTE_MAX)
        fprintf(stderr, "linesim: %s:%lu: a cut or malformed record, skipped\n", opts.trace_path,
                (unsigned long)line);
}

// Walks the trace's lines: fn(line number, text offset, text, length).
template <typename F>
static void each_line(F fn)
{
    uint32_t number = 0;
    for (size_t at = 0; at < trace.size;) {
        const char *start = trace.text + at;
        const char *end = (const char *)memchr(start, '\n', trace.size - at);
        size_t length = end ? (size_t)(end - start) : trace.size - at;
        fn(++number, at, start, length);
        at += length + 1;
    }
}

// --- Picking the port -----------------------------------------------------------

// Every device the trace claims; how many lines have a record's form.
static size_t survey(void)
{
    size_t records = 0;
    each_line([&](uint32_t number, size_t, const char *text, size_t length) {
        trace_line t;
        if (!parse_trace_line(text, length, &t)) {
            if (length > 0)
                note_cut(number);
            return;
        }
        records++;
        if (!starts_with(t.rest, t.rest_length, "claim "))
            return;
        const char *name;
        size_t name_length;
        claim_device(&t, &name, &name_length);
        int dev = device_find(name, name_length);
        if (dev < 0 && trace.device_count < DEVICE_MAX) {
            dev = trace.device_count++;
            trace.device_table[dev] = {name, name_length, 0, t.program, t.program_length, number};
        }
        if (dev >= 0)
            trace.device_table[dev].com_labels |= com_bit(t.port, t.port_length);
    });
    return records;
}

static void list_devices(unsigned labels)
{
    for (int i = 0; i < trace.device_count; i++) {
        const device *d = &trace.device_table[i];
        if (labels && !(d->com_labels & labels))
            continue;
        fprintf(stderr, "  %.*s (first claimed by %.*s at line %lu)\n", (int)d->length, d->name,
                (int)d->program_length, d->program, (unsigned long)d->line);
    }
}

static bool choose_device(void)
{
    const char *port = opts.port;
    unsigned labels = port ? com_bit(port, strlen(port)) : 0;
    int found = -1, matches = 0;
    for (int i = 0; i < trace.device_count; i++) {
        const device *d = &trace.device_table[i];
        bool match_p = !port || (labels ? (d->com_labels & labels) != 0 : same_text(d->name, d->length, port, strlen(port)));
        if (match_p) {
            found = i;
            matches++;
        }
    }
    if (matches == 1) {
        trace.chosen = found;
        return true;
    }
    if (trace.device_count == 0)
        fprintf(stderr, "linesim: %s claims no port: nothing to replay\n", opts.trace_path);
    else if (matches == 0)
        fprintf(stderr, "linesim: %s has no claim of %s; it claims:\n", opts.trace_path, port);
    else if (!port)
        fprintf(stderr, "linesim: %s holds several ports; choose one with --port:\n", opts.trace_path);
    else
        fprintf(stderr, "linesim: %s holds several devices claimed as %s; choose one with --port DEVICE:\n",
                opts.trace_path, port);
    if (trace.device_count > 0)
        list_devices(matches > 1 ? labels : 0);
    return false;
}

// --- The stream -----------------------------------------------------------------

// "settings 19200 8N1" or "settings 57600 8N1, device at 115200": the time
// one character takes on the device's line.
static int64_t settings_byte_ns(const trace_line *t, int64_t previous)
{
    char text[96];
    size_t n = t->rest_length < sizeof text - 1 ? t->rest_length : sizeof text - 1;
    memcpy(text, t->rest, n);
    text[n] = '\0';
    unsigned long bps = 0, device_bps = 0;
    unsigned data_bits = 0;
    char parity = 0;
    char stop[4] = "";
    if (sscanf(text, "settings %lu %1u%c%3[0-9.]", &bps, &data_bits, &parity, stop) != 4 || bps == 0)
        return previous;
    const char *device_at = strstr(text, ", device at ");
    if (device_at && sscanf(device_at, ", device at %lu", &device_bps) == 1 && device_bps > 0)
        bps = device_bps;
    // In half bits, for 1.5 stop bits.
    unsigned stop_halves = strcmp(stop, "1.5") == 0 ? 3 : strcmp(stop, "2") == 0 ? 4 : 2;
    unsigned halves = 2 * (START_BITS + data_bits + (parity == 'N' ? 0 : 1)) + stop_halves;
    return (int64_t)halves * NS_PER_SECOND / (2 * (int64_t)bps);
}

static void gather_stream(void)
{
    int64_t previous_ns = -1, at_ns = 0, byte_ns = 0;
    bool hand_off_p = false;
    each_line([&](uint32_t number, size_t offset, const char *text, size_t length) {
        trace_line t;
        if (!parse_trace_line(text, length, &t) || same_text(t.port, t.port_length, "-", 1))
            return;
        bool claim_p = starts_with(t.rest, t.rest_length, "claim ");
        bool release_p = starts_with(t.rest, t.rest_length, "release ");
        int dev;
        if (claim_p || release_p) {
            const char *name = t.rest + strlen("release ");
            size_t name_length = t.rest_length - strlen("release ");
            if (claim_p)
                claim_device(&t, &name, &name_length);
            dev = key_claim(&t, device_find(name, name_length))->device;
        } else {
            stream_key *k = key_find(&t);
            dev = k ? k->device : -1;
        }
        if (dev != trace.chosen)
            return;

        if (previous_ns < 0)
            trace.first_ns = previous_ns = t.at_ns;
        int64_t gap = t.at_ns > previous_ns ? t.at_ns - previous_ns : 0;
        at_ns += hand_off_p ? gap : (int64_t)((double)gap * opts.pace);
        previous_ns = t.at_ns;
        trace.last_ns = t.at_ns;
        trace.last_line = number;
        trace.end_at_ns = at_ns;

        bool sent_p = starts_with(t.rest, t.rest_length, "sent ");
        bool received_p = starts_with(t.rest, t.rest_length, "received ");
        if (claim_p || release_p) {
            hand_off_p = true;
        } else if (starts_with(t.rest, t.rest_length, "settings ")) {
            byte_ns = settings_byte_ns(&t, byte_ns);
        } else if (sent_p || received_p) {
            uint8_t bytes[BYTES_PER_LINE];
            size_t count = parse_data(&t, bytes);
            if (count == 0) {
                note_cut(number);
                return;
            }
            hand_off_p = false;
            long last_sent = (long)trace.sent.count - 1;
            record_table *table = sent_p ? &trace.sent : &trace.received;
            byte_table *store = sent_p ? &trace.sent_bytes : &trace.received_bytes;
            data_record *r = record_add(table);
            r->line = number;
            r->text = offset;
            r->at_ns = at_ns;
            r->byte_ns = byte_ns;
            r->start = store->count;
            r->count = count;
            r->sent_before = trace.sent_bytes.count;
            r->after_sent = last_sent;
            bytes_add(store, bytes, count);
        }
    });
}

static bool read_trace(void)
{
    int fd = open(opts.trace_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "linesim: cannot read %s: %s\n", opts.trace_path, strerror(errno));
        return false;
    }
    size_t capacity = 0;
    for (;;) {
        trace.text = (char *)grown(trace.text, &capacity, trace.size + READ_CHUNK, 1);
        ssize_t n = read(fd, trace.text + trace.size, capacity - trace.size);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "linesim: cannot read %s: %s\n", opts.trace_path, strerror(errno));
            close(fd);
            return false;
        }
        trace.size += (size_t)n;
    }
    close(fd);
    return true;
}

bool replay_load(const replay_options *options)
{
    opts = *options;
    if (!read_trace())
        return false;
    if (survey() == 0) {
        fprintf(stderr, "linesim: %s is not a line trace: no line has a trace record's form\n", opts.trace_path);
        return false;
    }
    if (!choose_device())
        return false;
    gather_stream();
    if (trace.notes > NOTE_MAX)
        fprintf(stderr, "linesim: %s: %u cut or malformed records in all\n", opts.trace_path, trace.notes);
    if (trace.sent.count + trace.received.count == 0) {
        const device *d = &trace.device_table[trace.chosen];
        fprintf(stderr, "linesim: %s holds no data records for %.*s\n", opts.trace_path, (int)d->length, d->name);
        return false;
    }
    return true;
}

// --- Reports --------------------------------------------------------------------

// As the trace shows bytes: hex padded to a full line, then the text.
static void hex_text(char out[HEX_TEXT_SIZE], const uint8_t *bytes, size_t count)
{
    out[trace_bytes_format(out, bytes, count)] = '\0';
}

static void show_bytes(const char *label, const uint8_t *bytes, size_t count)
{
    char text[HEX_TEXT_SIZE];
    hex_text(text, bytes, count);
    fprintf(stderr, "  %-8s %s\n", label, text);
}

static void show_line(const data_record *r)
{
    const char *start = trace.text + r->text;
    const char *end = (const char *)memchr(start, '\n', trace.size - r->text);
    size_t length = end ? (size_t)(end - start) : trace.size - r->text;
    fprintf(stderr, "  %lu: %.*s\n", (unsigned long)r->line, (int)length, start);
}

// The sent bytes expected from `at` until the device's next words.
static size_t expected_run(size_t at)
{
    size_t end = trace.sent_bytes.count;
    for (size_t i = play.next_received; i < trace.received.count; i++) {
        if (trace.received.items[i].sent_before > at) {
            end = trace.received.items[i].sent_before;
            break;
        }
    }
    return end - at;
}

static void report_difference(const uint8_t *came, size_t count)
{
    if (play.matched == trace.sent_bytes.count) {
        const data_record *last = &trace.sent.items[trace.sent.count - 1];
        fprintf(stderr, "linesim: the program sent more than the recording, which sends nothing after line %lu of %s:\n",
                (unsigned long)last->line, opts.trace_path);
        show_line(last);
        show_bytes("came", came, count);
        return;
    }
    const data_record *r = &trace.sent.items[play.current_sent];
    size_t within = play.matched - r->start;
    fprintf(stderr, "linesim: the program sent something else than the recording, at line %lu of %s",
            (unsigned long)r->line, opts.trace_path);
    if (within > 0)
        fprintf(stderr, ", byte %lu", (unsigned long)within + 1);
    fputs(":\n", stderr);
    show_line(r);
    show_bytes("expected", trace.sent_bytes.items + play.matched, expected_run(play.matched));
    show_bytes("came", came, count);
}

// Whether the replay waits for bytes from the program (not for time, nor
// for the program to read).
static bool waiting_for_program_p(void)
{
    if (play.skipping_p)
        return true;
    if (play.matched == trace.sent_bytes.count)
        return false;
    return play.next_received == trace.received.count ||
           play.matched < trace.received.items[play.next_received].sent_before;
}

static void report_idle(void)
{
    double idle = (double)opts.idle_ns / NS_PER_SECOND;
    if (play.ending_p) {
        fprintf(stderr, "linesim: the recording is played to its end (line %lu of %s), and the program still "
                "holds the port after %g s\n", (unsigned long)trace.last_line, opts.trace_path, idle);
    } else if (waiting_for_program_p()) {
        const data_record *r = &trace.sent.items[play.current_sent];
        fprintf(stderr, "linesim: nothing came from the program for %g s; the replay waits at line %lu of %s%s:\n",
                idle, (unsigned long)r->line, opts.trace_path,
                play.skipping_p ? ", skipping what came since the difference" : "");
        show_line(r);
        show_bytes("expected", trace.sent_bytes.items + play.matched, expected_run(play.matched));
        if (play.matched > r->start)
            show_bytes("came", trace.sent_bytes.items + r->start, play.matched - r->start);
        else
            fputs("  came     nothing of it\n", stderr);
    } else {
        const data_record *r = &trace.received.items[play.next_received > 0 ? play.next_received - 1 : 0];
        fprintf(stderr, "linesim: the program has read nothing for %g s; the replay is at line %lu of %s:\n", idle,
                (unsigned long)r->line, opts.trace_path);
        show_line(r);
    }
}

// --- Playing --------------------------------------------------------------------

static void sent_byte_matched(int64_t now)
{
    play.matched++;
    while (play.current_sent < trace.sent.count) {
        data_record *r = &trace.sent.items[play.current_sent];
        if (play.matched < r->start + r->count)
            break;
        r->done_ns = now;
        play.current_sent++;
    }
}

// Lenient, after a difference: what came is dropped until the bytes the
// recording expected there come after all.
static void skip_byte(uint8_t b, int64_t now)
{
    size_t wanted = expected_run(play.matched);
    if (wanted > RESYNC_MAX)
        wanted = RESYNC_MAX;
    if (play.skipped_count == RESYNC_MAX) {
        memmove(play.skipped, play.skipped + 1, RESYNC_MAX - 1);
        play.skipped_count--;
    }
    play.skipped[play.skipped_count++] = b;
    if (wanted == 0 || play.skipped_count < wanted ||
        memcmp(play.skipped + play.skipped_count - wanted, trace.sent_bytes.items + play.matched, wanted) != 0)
        return;
    for (size_t i = 0; i < wanted; i++)
        sent_byte_matched(now);
    play.skipping_p = false;
    play.skipped_count = 0;
}

// More of what the program sends after a difference, for the report.
static size_t linger(uint8_t *came, size_t count, size_t most)
{
    int64_t until = now_ns() + REPORT_LINGER_NS;
    while (count < most) {
        int64_t now = now_ns();
        if (now >= until)
            break;
        struct pollfd p = {play.master, POLLIN, 0};
        if (poll_until(&p, 1, until, now) <= 0)
            break;
        ssize_t n = read(play.master, came + count, most - count);
        if (n <= 0)
            break;
        count += (size_t)n;
    }
    return count;
}

static int take_program_bytes(const uint8_t *bytes, size_t count, int64_t now)
{
    for (size_t i = 0; i < count; i++) {
        if (play.skipping_p) {
            skip_byte(bytes[i], now);
            continue;
        }
        if (play.matched < trace.sent_bytes.count && trace.sent_bytes.items[play.matched] == bytes[i]) {
            sent_byte_matched(now);
            continue;
        }
        if (play.surplus_p)
            continue;
        uint8_t came[BYTES_PER_LINE];
        size_t n = count - i < BYTES_PER_LINE ? count - i : (size_t)BYTES_PER_LINE;
        memcpy(came, bytes + i, n);
        if (!opts.lenient_p)
            n = linger(came, n, BYTES_PER_LINE);
        report_difference(came, n);
        if (!opts.lenient_p)
            return REPLAY_DIFFERENT;
        play.differences++;
        // Past the recording's last sent byte there is nothing to find again.
        play.surplus_p = play.matched == trace.sent_bytes.count;
        play.skipping_p = !play.surplus_p;
        play.skipped_count = 0;
        if (play.skipping_p)
            skip_byte(bytes[i], now);
    }
    return REPLAY_RUNNING;
}

// When the next received record is due, or -1 while it waits for the
// program's bytes (or there is none).
static int64_t next_due(void)
{
    if (play.next_received == trace.received.count)
        return -1;
    const data_record *r = &trace.received.items[play.next_received];
    if (play.skipping_p || play.matched < r->sent_before)
        return -1;
    if (r->after_sent < 0)
        return play.start_ns + r->at_ns;
    const data_record *s = &trace.sent.items[r->after_sent];
    return s->done_ns + (r->at_ns - s->at_ns);
}

// When the recording's last record is due, once everything is played.
static int64_t end_due(void)
{
    if (play.next_received < trace.received.count || play.line.count > 0 || play.skipping_p ||
        play.matched < trace.sent_bytes.count)
        return -1;
    if (trace.sent.count == 0)
        return play.start_ns + trace.end_at_ns;
    const data_record *s = &trace.sent.items[trace.sent.count - 1];
    return s->done_ns + (trace.end_at_ns - s->at_ns);
}

static void play_due(int64_t now)
{
    for (;;) {
        int64_t due = next_due();
        if (due < 0 || due > now)
            return;
        const data_record *r = &trace.received.items[play.next_received];
        if (paced_room(&play.line) < r->count)
            return;
        play.line.byte_ns = r->byte_ns;
        paced_put(&play.line, trace.received_bytes.items + r->start, r->count, now);
        play.next_received++;
        play.progress_ns = now;
    }
}

static void hand_over(int64_t now)
{
    const uint8_t *bytes;
    size_t run;
    play.blocked_p = false;
    while ((run = paced_ready_run(&play.line, now, &bytes)) > 0) {
        ssize_t n = write(play.master, bytes, run);
        if (n <= 0) {
            play.blocked_p = n < 0 && (errno == EAGAIN || errno == EINTR);
            return;
        }
        paced_take(&play.line, (size_t)n);
        play.played += (uint64_t)n;
        play.progress_ns = now;
    }
}

static int64_t earliest(int64_t a, int64_t b)
{
    return a < 0 ? b : b < 0 ? a : a < b ? a : b;
}

// Reads what the program sent; false once the program has let go for good.
static bool take_in(int64_t now, int *code)
{
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        ssize_t n = read(play.master, chunk, sizeof chunk);
        if (n > 0) {
            play.progress_ns = now;
            *code = take_program_bytes(chunk, (size_t)n, now);
            if (*code != REPLAY_RUNNING)
                return false;
            continue;
        }
        // With no slave open any more, the master reads EIO.
        return !(n < 0 && errno == EIO) && !(n == 0);
    }
}

static int finished_code(void)
{
    return play.differences ? REPLAY_DIFFERENT : REPLAY_DONE;
}

static void summary(int64_t now)
{
    const device *d = &trace.device_table[trace.chosen];
    fprintf(stderr, "linesim: replayed %.*s from %s: %llu bytes played, %lu sent bytes matched, %u difference%s, "
            "in %.3f s (recorded: %.3f s)\n", (int)d->length, d->name, opts.trace_path,
            (unsigned long long)play.played, (unsigned long)play.matched, play.differences,
            play.differences == 1 ? "" : "s",
            (double)(now - play.start_ns) / NS_PER_SECOND, (double)(trace.last_ns - trace.first_ns) / NS_PER_SECOND);
}

int replay_run(int signal_fd, int master, int *slave)
{
    play.master = master;
    play.slave = slave;
    play.start_ns = play.progress_ns = now_ns();
    int code = REPLAY_RUNNING;
    while (code == REPLAY_RUNNING) {
        int64_t now = now_ns();
        if (stop_requested_p()) {
            code = play.ending_p ? finished_code() : (int)REPLAY_STOPPED;
            if (!play.ending_p)
                fputs("linesim: the replay was stopped before the end of the recording\n", stderr);
            break;
        }
        play_due(now);
        hand_over(now);
        int64_t ending = end_due();
        if (!play.ending_p && ending >= 0 && ending <= now) {
            // From here the program's last close is what ends the replay.
            play.ending_p = true;
            play.progress_ns = now;
            close(*play.slave);
            *play.slave = -1;
        }
        int64_t idle_at = opts.idle_ns > 0 ? play.progress_ns + opts.idle_ns : -1;
        int64_t due = next_due();
        if (due > now || (ending > now && !play.ending_p))
            idle_at = -1;  // the recording's time is what it waits for
        if (idle_at >= 0 && now >= idle_at) {
            report_idle();
            code = REPLAY_IDLE;
            break;
        }
        int64_t wake = earliest(idle_at, play.ending_p ? -1 : ending);
        if (paced_room(&play.line) >= BYTES_PER_LINE)
            wake = earliest(wake, due);
        if (!play.blocked_p)
            wake = earliest(wake, paced_next_arrival(&play.line, now));

        struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {master, POLLIN, 0}};
        if (play.blocked_p)
            fds[1].events |= POLLOUT;
        if (poll_until(fds, 2, wake, now) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            signal_pipe_drain();
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !take_in(now_ns(), &code) && code == REPLAY_RUNNING)
            code = play.ending_p ? finished_code() : (int)REPLAY_IDLE;
    }
    if (play.ending_p && code != REPLAY_IDLE && !opts.quiet_p)
        summary(now_ns());
    return code;
}
