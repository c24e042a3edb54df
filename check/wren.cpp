// wren: lists a script with its statement numbers, stops at the first line
// that breaks the language's rules, and reports every branch to a label the
// script does not define.
#include "check/wren.h"

#include <stdio.h>

#include "platform/pc.h"
#include "script/lang.h"

enum {
    EXIT_USAGE = 1,
    EXIT_NO_SCRIPT = 2,
};

// Open until the program ends; a run in the same process (tests) closes the
// previous run's file first.
static FILE *script_file;

static void wren_line(const char *line, int number)
{
    if (line[0] == 0)
        console_text("---\n");
    else if (line[0] == ':' || line[0] == ';')
        console_printf("--- %s\n", line);
    else
        console_printf("%03d %s\n", number, line);
}

static void wren_fail(const parse_failure *failure)
{
    switch (failure->error) {
    case PARSE_MISSING_SPACE:
        console_text("*** Missing first delimiting space.\n");
        break;
    case PARSE_BAD_SCAN:
        console_text(failure->command == ':' ? "*** Bad scan of label (:)\n" : "*** Bad scan\n");
        break;
    case PARSE_LABEL_RANGE:
        console_text("*** Label out of range\n");
        break;
    case PARSE_LABEL_DUPLICATED:
        console_text("*** Label duplicated\n");
        break;
    case PARSE_QUIT_RESERVED:
        console_text("*** Quit with reserved exit code (!=0&&<128)\n");
        break;
    case PARSE_BAD_COMMAND:
        console_text("*** Bad command character\n");
        break;
    case PARSE_TOO_LONG:
    case PARSE_OK:
        console_text("Program too long.\n");
        break;
    }
    program_exit(parse_exit_code(failure->error));
}

static const script_reporter wren_reporter = {wren_line, wren_fail};

int wren_main(int argc, char **argv)
{
    if (script_file) {
        fclose(script_file);
        script_file = nullptr;
    }
    if (argc != 2) {
        console_text("USAGE: wren <sourcefile>");
        program_exit(EXIT_USAGE);
    }
    script_file = script_open(argv[1]);
    if (!script_file) {
        script_open_failed(argv[1]);
        program_exit(EXIT_NO_SCRIPT);
    }

    // The first line holds the runner's port settings: not the checker's business.
    char line[SCRIPT_TEXT_SIZE];
    script_read_line(script_file, line);
    label_table_clear();
    parse_script(script_file, &wren_reporter);

    console_text("\n\nChecking branch label validity...\n");
    for (int i = next_unlisted(0); i >= 0; i = next_unlisted(i + 1))
        console_printf("Unlisted label %d at statement %d (%c).\n", statement_table[i].label, i,
                       statement_table[i].kind);
    console_text("\nDone.\n");
    program_exit(0);
}
