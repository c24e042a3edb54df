// The terminal side of the host backend: keyboard, lines, screen.
// (First cut: plain standard input and output; the terminal modes and the
// key-sequence translation come with the editor's work.)
#include "platform/host_console.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/pc.h"

void host_console_init(void) {}
void host_console_restore(void) { fflush(stdout); }
void host_console_resume(void) {}
int host_console_poll_fd(void) { return -1; }

void keyboard_open(void) {}
bool key_waiting(void) { return false; }
int key_read(void) { return getchar(); }
uint16_t bios_key_read(void) { return (uint16_t)(getchar() & 0xff); }
int line_getc(void) { return getchar(); }

void console_byte(uint8_t byte) { putchar(byte); }
void console_text(const char *text) { fputs(text, stdout); }
void console_write(const void *bytes, size_t count) { fwrite(bytes, 1, count, stdout); }
void console_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}
void console_flush(void) { fflush(stdout); }
void cursor_to(int row, int col) { (void)row; (void)col; }
