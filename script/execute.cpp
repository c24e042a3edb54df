// plover's executor: runs the parsed statements against the open port.

#include "platform/pc.h"
#include "platform/pc_ports.h"
#include "script/lang.h"
#include "script/plover.h"
#include "serial/serial.h"

lookfor lookfor_table[LOOKFOR_LIMIT];
int lookfor_count;

enum {
    EXIT_FELL_THROUGH = 100,
    // Received bytes are matched on their low seven bits.
    SEVEN_BITS = 0x7F,
    CHAR_LF = 0x0A,
    // A tilde in a send text is a pause.
    CHAR_PAUSE = '~',
};

typedef int (*run_fn)(statement *record, int number);

// The last System statement's command failed (or none would start).
static bool system_failed_p;

// The line trace's record of a statement's event.
static void trace_record(script_event event, const statement *record, int number, long value)
{
    script_step step = {number, record->line, record->label, value, record->text};
    trace_script(event, &step, nullptr);
}

static int label_target(const statement *record)
{
    return label_table[record->label];
}

// Keys typed while plover waits have no meaning; only a break counts.
static void discard_key(void)
{
    if (key_waiting())
        key_read();
}

static int run_display(statement *record, int number)
{
    console_text(record->text);
    return number + 1;
}

static int run_send(statement *record, int number)
{
    for (const char *p = record->text; *p; p++) {
        if (*p == CHAR_PAUSE)
            tick_wait();
        else
            send_byte_drain((uint8_t)*p);
    }
    return number + 1;
}

static int run_lookfor(statement *record, int number)
{
    if (lookfor_count == LOOKFOR_LIMIT) {
        console_text("Too many lookfors (>).\n");
        return number + 1;
    }
    lookfor *entry = &lookfor_table[lookfor_count++];
    entry->position = 0;
    entry->text = record->text;
    entry->label = record->label;
    entry->number = (int16_t)number;
    return number + 1;
}

// The line takes a byte now: the transmitter is empty and CTS is up.
static bool line_ready_p(void)
{
    uint8_t lsr = io_in((uint16_t)(port_config.base + UART_LSR));
    uint8_t msr = io_in((uint16_t)(port_config.base + UART_MSR));
    return (lsr & LSR_THRE) && (msr & MSR_CTS);
}

static int run_test(statement *record, int number)
{
    return line_ready_p() ? number + 1 : label_target(record);
}

static int run_goto(statement *record, int)
{
    return label_target(record);
}

// The armed lookfor that this byte completes, the first armed winning, or -1.
static int lookfor_match(uint8_t byte)
{
    for (int i = 0; i < lookfor_count; i++) {
        lookfor *entry = &lookfor_table[i];
        // An empty text completes on a byte whose low seven bits are zero.
        if ((byte & SEVEN_BITS) != ((uint8_t)entry->text[entry->position] & SEVEN_BITS)) {
            entry->position = 0;
            continue;
        }
        entry->position++;
        if (entry->text[0] == '\0' || entry->text[entry->position] == '\0')
            return i;
    }
    return -1;
}

// Shows what arrives for the statement's seconds: the armed lookfor that
// completed first, or null when the time ran out.  The lookfors are disarmed.
static const lookfor *process_watch(const statement *record)
{
    const lookfor *found = nullptr;
    uint32_t start = calendar_seconds();
    while ((int32_t)(calendar_seconds() - start) <= record->number) {
        int byte = rx_take();
        if (byte < 0) {
            discard_key();
            cpu_idle();
            continue;
        }
        console_byte((uint8_t)byte);
        // A line feed is shown but neither advances nor breaks a match.
        if ((byte & SEVEN_BITS) == CHAR_LF) {
            discard_key();
            continue;
        }
        int done = lookfor_match((uint8_t)byte);
        if (done >= 0) {
            found = &lookfor_table[done];
            break;
        }
    }
    lookfor_count = 0;
    return found;
}

static int run_process(statement *record, int number)
{
    const lookfor *found = process_watch(record);
    return found ? label_table[found->label] : number + 1;
}

static int run_quit(statement *record, int)
{
    port_close();
    program_exit(record->number);
}

static int run_retry(statement *record, int number)
{
    record->counter++;
    if (record->counter < record->number)
        return number + 1;
    record->counter = 0;
    return label_target(record);
}

static int run_system(statement *record, int number)
{
    // The command may use the port itself.
    console_text("\n");
    port_hand_over();
    bool started_p = run_command(record->text);
    system_failed_p = command_failed_p();
    port_open();
    console_text("\nBack to script.\n");
    return started_p ? number + 1 : label_target(record);
}

static int run_failed(statement *record, int number)
{
    return system_failed_p ? label_target(record) : number + 1;
}

// With the line trace on, the statements it tells of run in these forms,
// which record what they did; traced or not, a statement does the same.

static int run_lookfor_traced(statement *record, int number)
{
    int armed = lookfor_count;
    int next = run_lookfor(record, number);
    trace_record(lookfor_count > armed ? SCRIPT_LOOKFOR_ARMED : SCRIPT_LOOKFOR_REFUSED, record, number, 0);
    return next;
}

static int run_test_traced(statement *record, int number)
{
    bool ready_p = line_ready_p();
    trace_record(SCRIPT_TEST, record, number, ready_p);
    return ready_p ? number + 1 : label_target(record);
}

static int run_process_traced(statement *record, int number)
{
    trace_record(SCRIPT_PROCESS, record, number, record->number);
    const lookfor *found = process_watch(record);
    if (!found) {
        trace_record(SCRIPT_PROCESS_TIME_UP, record, number, 0);
        return number + 1;
    }
    script_step step = {number, record->line, record->label, record->number, record->text};
    script_step armed = {found->number, statement_table[found->number].line, found->label, 0, found->text};
    trace_script(SCRIPT_PROCESS_FOUND, &step, &armed);
    return label_table[found->label];
}

static int run_quit_traced(statement *record, int number)
{
    trace_record(SCRIPT_QUIT, record, number, record->number);
    return run_quit(record, number);
}

static int run_retry_traced(statement *record, int number)
{
    int next = run_retry(record, number);
    // The count starts again only when the Retry branches.
    if (record->counter == 0)
        trace_record(SCRIPT_RETRY_BRANCH, record, number, record->number);
    return next;
}

static int run_failed_traced(statement *record, int number)
{
    trace_record(SCRIPT_FAILED, record, number, system_failed_p);
    return run_failed(record, number);
}

struct run_row {
    char kind;
    run_fn run;
    run_fn traced;
};

static const run_row run_table[] = {
    {'!', run_display, run_display},
    {'<', run_send, run_send},
    {'>', run_lookfor, run_lookfor_traced},
    {'?', run_test, run_test_traced},
    {'g', run_goto, run_goto},
    {'p', run_process, run_process_traced},
    {'q', run_quit, run_quit_traced},
    {'r', run_retry, run_retry_traced},
    {'s', run_system, run_system},
    {'f', run_failed, run_failed_traced},
};
static const size_t RUN_ROWS = sizeof run_table / sizeof run_table[0];

// Each statement's procedure, chosen once for the run: the trace costs a
// statement nothing while it is off.
static run_fn statement_run_table[STATEMENT_LIMIT];

static run_fn run_find(char kind, bool traced_p)
{
    for (size_t i = 0; i < RUN_ROWS; i++)
        if (run_table[i].kind == kind)
            return traced_p ? run_table[i].traced : run_table[i].run;
    return nullptr;
}

void execute_script(void)
{
    console_text("Executing...\n");
    lookfor_count = 0;
    system_failed_p = false;
    bool traced_p = trace_script_on_p();
    for (int i = 0; i < statement_count; i++)
        statement_run_table[i] = run_find(statement_table[i].kind, traced_p);
    int number = 0;
    for (;;) {
        if (number >= statement_count) {
            if (traced_p) {
                script_step end = {number, 0, 0, 0, nullptr};
                trace_script(SCRIPT_FELL_THROUGH, &end, nullptr);
            }
            console_text("\nFell through end of program.\n");
            port_close();
            program_exit(EXIT_FELL_THROUGH);
        }
        statement *record = &statement_table[number];
        number = statement_run_table[number](record, number);
    }
}
