// The PC operations every program of the suite is written against.
//
// On the PC these are IN/OUT instructions, the interrupt vector table, the
// BIOS tick and keyboard services, DOS console output and the command
// interpreter.  Here two backends provide them: the host backend (a Linux
// process with real devices and a real terminal) and the simulated backend
// (a line to a peer written in a test, and a virtual clock).
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- I/O ports: UART registers, 8259 masks and end of interrupt -----------
uint8_t io_in(uint16_t port);
void io_out(uint16_t port, uint8_t value);

// --- Interrupt vectors ------------------------------------------------------
typedef void (*isr_fn)(void);
isr_fn get_vector(uint8_t vector);
void set_vector(uint8_t vector, isr_fn handler);

// --- Taking and letting go of a UART ---------------------------------------
// No-ops on a PC.  On the host, claiming opens the device behind the base
// address (COM1..COM4), locks it, saves its settings and presents them as
// the UART's registers; on failure it prints
// "Cannot open serial port %s: %s.\n" and returns false, the device untouched.
// Releasing delivers what has already arrived and a handler takes, drops
// the rest (so a later holder never starts in the middle of what this one
// left half-taken), sends what is queued, and closes the device with HUPCL
// cleared so DTR and RTS stay as the registers left them.
bool uart_claim(uint16_t base);
void uart_release(uint16_t base);
// Drop whatever the claimed UART's device has received and not delivered,
// as a UART switched on anew has nothing pending.
void uart_discard(uint16_t base);
// Is the claimed UART's device a port reached over the network?
bool uart_network_p(uint16_t base);
// A send has waited long for CTS on the claimed UART: tell the user why,
// on the host on standard error, naming the device and how to say that
// the line has no modem signals.
void uart_explain_cts_wait(uint16_t base);
// Let go of the UART for the command that run_command starts next (a
// System statement), as uart_release does, and offer that command the last
// byte other than CR and LF the line delivered, if it came within the
// second before (a receiver's start request the program did not answer).
// What the release drops is looked at too; a network port is read first.
void uart_hand_over(uint16_t base);
// The byte a hand-over offered to this program for the claimed UART's
// device, once; -1 when there is none.  The first program of the suite that
// claims that device takes the offer, whether or not it asks for the byte.
int uart_offered_byte(uint16_t base);

// --- Time -------------------------------------------------------------------
// The BIOS count goes back to 0 after this many ticks, at midnight.
enum { TICKS_PER_DAY = 0x1800B0 };
// The BIOS time-of-day count (about 18.2 a second since midnight).  *midnight
// is set when the count has passed midnight since the last reading, reported
// once, as interrupt 0x1A service 0 does.
uint32_t bios_ticks(bool *midnight_p);
// The calendar clock in whole seconds.
uint32_t calendar_seconds(void);
// HLT: wait for the next interrupt, key, signal or tick change.  Every loop
// that polls and finds nothing calls this once per pass.
void cpu_idle(void);

// --- Keyboard ---------------------------------------------------------------
// Take the keyboard: from now on keys are read one at a time without echo
// (on a terminal: non-canonical, no echo, Ctrl-C still a signal).  The
// user's settings come back on every exit.
void keyboard_open(void);
// Is a key waiting?  (DOS console status / BIOS keyboard status)
bool key_waiting(void);
// One key without echo: its character code (0 for a key without one, whose
// scan code then follows as the next key read, as DOS gives it); -1 when
// standard input has ended and no key will come.
int key_read(void);
// A BIOS key word: scan code in the high byte, character code in the low;
// KEY_END_OF_INPUT when standard input has ended and no key will come.
uint16_t bios_key_read(void);
#define KEY_END_OF_INPUT 0xFFFFu
// Standard input as lines, with echo and editing on a terminal: the next
// byte of the current line, reading a new line when it is used up; -1 at end
// of input.  A key read never sees what a line read has buffered.
int line_getc(void);

// --- Screen -----------------------------------------------------------------
// One byte passed on unchanged (what a line received).
void console_byte(uint8_t byte);
// The program's own text; on a terminal a tab shows as blanks to the next stop.
void console_text(const char *text);
void console_write(const void *bytes, size_t count);
// Formatted console output; the format is always the program's own text.
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Make everything written so far visible (done by every wait and exit too).
void console_flush(void);
// Move the cursor to a row (1..25) and column (1..80) of the 25-row screen.
void cursor_to(int row, int col);

// --- Files ------------------------------------------------------------------
// DOS file handles (interrupt 0x21: open, read, write, close).  A file that
// makes the program wait (a pipe or FIFO, a terminal) is waited for as
// cpu_idle() waits, so a break is acted on while it blocks.
// For reading only: the handle, or -1 when the file cannot be opened or is a
// directory.
int file_open_read(const char *path);
// For writing only, created (mode 0666 less the umask) when it does not
// exist, its contents left until file_empty: the handle, or -1.
int file_open_write(const char *path);
// Empty a file opened for writing; a pipe or a device has nothing to empty.
// False when the file could not be emptied.
bool file_empty(int handle);
// Up to count bytes, fewer only at the end of the file: how many came, 0 at
// the end, -1 on a failed read.
int file_read(int handle, void *bytes, uint16_t count);
// All count bytes; false when they could not all be written.
bool file_write(int handle, const void *bytes, uint16_t count);
void file_close(int handle);

// --- Command interpreter ----------------------------------------------------
// Run a command line through the command interpreter (COMSPEC when it names
// an executable file, else sh along PATH, with "-c").  True when an
// interpreter started, whatever became of the command.
bool run_command(const char *text);
// Did the last run_command fail: no interpreter started, or the command
// ended with an exit status other than 0 or through a signal?  False
// before any.
bool command_failed_p(void);

// --- The script's events in the line trace ----------------------------------
// plover tells the line trace what its script does, one record an event;
// identical records in a row are written once and then counted.
enum script_event {
    SCRIPT_LOOKFOR_ARMED,
    SCRIPT_LOOKFOR_REFUSED,  // 16 armed already
    SCRIPT_PROCESS,          // a Process statement starts (value: its seconds)
    SCRIPT_PROCESS_FOUND,    // ... ends on the lookfor given with it
    SCRIPT_PROCESS_TIME_UP,  // ... ends as its time ran out
    SCRIPT_RETRY_BRANCH,     // value: the count reached
    SCRIPT_TEST,             // value: 1 ready (goes on), 0 not (branches)
    SCRIPT_FAILED,           // f; value: 1 the last command failed (branches)
    SCRIPT_QUIT,             // value: the exit code
    SCRIPT_FELL_THROUGH,     // number: the statement count; no line
};
// A statement as the trace names it.
struct script_step {
    int number;        // as wren numbers it, from 0
    long line;         // its line in the script file
    int label;         // where it goes, or would
    long value;
    const char *text;  // a lookfor's text
};
// Is the trace on?  Tested before anything is gathered for a record.
bool trace_script_on_p(void);
// lookfor: the lookfor that ended a Process statement (SCRIPT_PROCESS_FOUND), else null.
void trace_script(script_event event, const script_step *step, const script_step *lookfor);

// --- Ending -----------------------------------------------------------------
// Ctrl-C / Ctrl-Break (SIGINT, SIGTERM, SIGHUP on the host) ends a program
// with this code, through its own handler or, with none installed, directly.
enum { EXIT_BREAK = 99 };
// A claimed port whose device goes away (a USB adapter pulled, the far side
// of a pty closed, a network connection closed or reset) ends the program
// at the next platform call: "Serial port %s went away: %s.\n", then the
// break handler runs as for a break, and the program ends with this code
// whatever code the handler passes to program_exit.
enum { EXIT_PORT_GONE = 3 };
// Install the console-interrupt (Ctrl-C / Ctrl-Break) handler.  On the host,
// SIGINT, SIGTERM and SIGHUP run it at the next platform call.
void on_break(void (*handler)(void));
// End the program with an exit code; the terminal is put back first.
[[noreturn]] void program_exit(int code);
