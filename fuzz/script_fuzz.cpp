// The script language's rules on arbitrary scripts, as wren checks them and
// as plover parses and runs them.
//
// The input is the script file, init line first.  wren lists and checks it;
// plover parses it, checks its labels and, when every branch goes forward
// (so the run must end), executes it on the simulated line, which carries
// the script's own bytes as what the far end sends, with its trace records.
#include <stdlib.h>

#include "check/wren.h"
#include "fuzz/fuzz_common.h"
#include "script/lang.h"
#include "script/plover.h"
#include "serial/serial.h"

// The executor itself, renamed by the build so this file can decide whether
// a parsed script may run.
[[noreturn]] void real_execute_script(void);

void execute_script(void)
{
    for (int i = 0; i < statement_count; i++) {
        const statement *s = &statement_table[i];
        if (branch_kind_p(s->kind) && label_table[s->label] <= i) {
            // A loop may run for ever without idling: not this target's concern.
            port_close();
            program_exit(0);
        }
    }
    real_execute_script();
}

static bool started_p;
static bool no_command(const char *, void *) { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!started_p) {
        setenv("TERMPATH", fuzz::scratch_dir().c_str(), 1);
        unsetenv("REMOTE");
        started_p = true;
    }
    fuzz::write_file(fuzz::scratch("f.scr"), data, size);
    char *argv[] = {(char *)"prog", (char *)"f"};

    sim_reset();
    fuzz::show("wren", sim_run(wren_main, 2, argv));

    sim_reset();
    sim_set_time_limit(600ull * 1000000);
    sim_set_command(no_command, nullptr);
    // The trace's records of the run take the script's texts, whatever bytes they hold.
    sim_set_trace(true);
    sim_line_at(0, data, size, fuzz::BYTE_GAP_US);
    fuzz::show("plover", sim_run(plover_main, 2, argv));
    fuzz::close_scratch_files();
    return 0;
}
