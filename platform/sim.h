// Control of the simulated backend, for tests.
//
// The simulated PC has the same UART, 8259 and vector-table model as the
// host backend; its line leads to a peer written in the test, and its clock
// is virtual: cpu_idle() jumps to the next event (a byte or key due, a modem
// line change, the next tick), so a 2000-tick wait costs microseconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/pc.h"

// One tick of the BIOS count, in microseconds of virtual time (65536/1193180 s).
#define SIM_TICK_US 54925u

// Put the machine back to power-on: registers, masks, vectors, clock at 0,
// no peer, no keys, empty console, stdin and I/O log, no break handler.
void sim_reset(void);

// Virtual time in microseconds since sim_reset().
uint64_t sim_now_us(void);
// The BIOS tick count at virtual time 0 (near 0x1800B0 to cross midnight).
void sim_set_tick_base(uint32_t ticks);
// The calendar clock at virtual time 0.
void sim_set_calendar_base(uint32_t seconds);
// Give up after this much virtual time: program_exit(SIM_TIME_UP).
#define SIM_TIME_UP 1000
void sim_set_time_limit(uint64_t us);
// The line stands for a port on the network (uart_network_p) until the next reset.
void sim_set_network(bool network_p);

// The line.  Bytes the program writes to THR go to the peer function at the
// virtual time they are sent; the peer (or the test) schedules bytes for the
// program with sim_line_at.  Any UART base address reaches the same line.
typedef void (*sim_peer_fn)(uint8_t byte, void *context);
void sim_set_peer(sim_peer_fn peer, void *context);
// Bytes arriving at the UART from at_us on, one every gap_us.
void sim_line_at(uint64_t at_us, const void *bytes, size_t count, uint64_t gap_us);
// Everything the program has sent so far.
const uint8_t *sim_line_sent(size_t *count);

// Modem status lines as MSR bits (0x10 CTS, 0x20 DSR, 0x80 DCD), from at_us
// on.  All three are up after sim_reset().
void sim_msr_at(uint64_t at_us, uint8_t msr_bits);

// Keys: a BIOS key word (scan code high, character code low) arriving at at_us.
void sim_key_at(uint64_t at_us, uint16_t key_word);
// Standard input for line_getc(): this text, then end of input.
void sim_set_stdin(const char *text);

// Console output captured since sim_reset() or the last clear; cursor_to()
// appears in it as ESC [ row ; col H.
const char *sim_console(size_t *length);
void sim_console_clear(void);

// Every io_out the program made, in order.
struct sim_io_write {
    uint16_t port;
    uint8_t value;
};
const sim_io_write *sim_io_log(size_t *count);
void sim_io_log_clear(void);

// The command interpreter: the function decides whether an interpreter
// started.  Without one, run_command() reports that none would start.
typedef bool (*sim_command_fn)(const char *text, void *context);
void sim_set_command(sim_command_fn command, void *context);
// Whether a command that starts ends in failure (an exit status other than
// 0, or a signal); false after sim_reset().  The command function may set it
// for the command it is given.
void sim_set_command_fails(bool fails_p);

// When uart_explain_cts_wait() was called, in virtual microseconds.
const uint64_t *sim_cts_waits_explained(size_t *count);

// Hand-overs: the byte the last uart_hand_over offered (-1: none), and an
// offer that the next claim takes, as from a plover that ran the program.
int sim_handed_over(void);
void sim_offer(int byte);
// The script's records of the line trace (trace_script), kept from the
// next run on: each record's text and a line end, without the time,
// program and port a trace file puts in front.  Off after sim_reset().
void sim_set_trace(bool on_p);
const char *sim_trace(size_t *length);

// A console break (Ctrl-C) at virtual time at_us.
void sim_break_at(uint64_t at_us);

// Run a program's main as a function: program_exit() returns here with the
// exit code (or SIM_TIME_UP).  Programs set their own globals at start, as
// they do on the PC; a test calls sim_reset() before each run and schedules
// the run's line, keys and breaks before calling this.  A program that goes
// on making platform calls without ever idling is taken to spin and ends
// with SIM_TIME_UP too.
int sim_run(int (*program_main)(int argc, char **argv), int argc, char **argv);
