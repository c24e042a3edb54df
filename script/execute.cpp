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

// The line trace's record of a statement's event.  Out of line, so that with
// the trace off a statement pays the flag's test and nothing more.
__attribute__((noinline, cold)) static void trace_record(script_event event, const statement *record, int number,
                                                         long value)
{
    script_step step = {number, record->line, record->label, value, record->text};
    trace_script(event, &step, nullptr);
}

static void trace_step(script_event event, const statement *record, int number, long value)
{
    if (trace_script_on_p())
        trace_record(event, record, number, value);
}

static void trace_found(const statement *record, int number, const lookfor *found)
{
    if (!trace_script_on_p())
        return;
    script_step step = {number, record->line, record->label, record->number, record->text};
    script_step armed = {found->number, statement_table[found->number].line, found->label, 0, found->text};
    trace_script(SCRIPT_PROCESS_FOUND, &step, &armed);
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
        trace_step(SCRIPT_LOOKFOR_REFUSED, record, number, 0);
        return number + 1;
    }
    lookfor *entry = &lookfor_table[lookfor_count++];
    entry->position = 0;
    entry->text = record->text;
    entry->label = record->label;
    entry->number = (int16_t)number;
    trace_step(SCRIPT_LOOKFOR_ARMED, record, number, 0);
    return number + 1;
}

static int run_test(statement *record, int number)
{
    uint8_t lsr = io_in((uint16_t)(port_config.base + UART_LSR));
    uint8_t msr = io_in((uint16_t)(port_config.base + UART_MSR));
    bool ready_p = (lsr & LSR_THRE) && (msr & MSR_CTS);
    trace_step(SCRIPT_TEST, record, number, ready_p);
    return ready_p ? number + 1 : label_target(record);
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

static int run_process(statement *record, int number)
{
    trace_step(SCRIPT_PROCESS, record, number, record->number);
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
    int next = number + 1;
    if (found) {
        next = label_table[found->label];
        trace_found(record, number, found);
    } else {
        trace_step(SCRIPT_PROCESS_TIME_UP, record, number, 0);
    }
    lookfor_count = 0;
    return next;
}

static int run_quit(statement *record, int number)
{
    trace_step(SCRIPT_QUIT, record, number, record->number);
    port_close();
    program_exit(record->number);
}

static int run_retry(statement *record, int number)
{
    record->counter++;
    if (record->counter < record->number)
        return number + 1;
    record->counter = 0;
    trace_step(SCRIPT_RETRY_BRANCH, record, number, record->number);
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
    trace_step(SCRIPT_FAILED, record, number, system_failed_p);
    return system_failed_p ? label_target(record) : number + 1;
}

struct run_row {
    char kind;
    run_fn run;
};

static const run_row run_table[] = {
    {'!', run_display}, {'<', run_send},  {'>', run_lookfor}, {'?', run_test},  {'g', run_goto},
    {'p', run_process}, {'q', run_quit},  {'r', run_retry},   {'s', run_system},  {'f', run_failed},
};
static const size_t RUN_ROWS = sizeof run_table / sizeof run_table[0];

static run_fn run_find(char kind)
{
    for (size_t i = 0; i < RUN_ROWS; i++)
        if (run_table[i].kind == kind)
            return run_table[i].run;
    return nullptr;
}

void execute_script(void)
{
    console_text("Executing...\n");
    lookfor_count = 0;
    system_failed_p = false;
    int number = 0;
    for (;;) {
        if (number >= statement_count) {
            if (trace_script_on_p()) {
                script_step end = {number, 0, 0, 0, nullptr};
                trace_script(SCRIPT_FELL_THROUGH, &end, nullptr);
            }
            console_text("\nFell through end of program.\n");
            port_close();
            program_exit(EXIT_FELL_THROUGH);
        }
        statement *record = &statement_table[number];
        number = run_find(record->kind)(record, number);
    }
}
