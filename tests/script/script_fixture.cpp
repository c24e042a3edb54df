/*
 * Writes each script into the shared scratch directory, exports that directory as TERMPATH with
 * REMOTE unset, and runs plover or wren in-process on the script named t. Each run gives the exit
 * code and the console text, cut to what follows the first "Parsing...\n" when that appears.
 * run_plover, run_plover_script and run_wren reset the simulated PC first, while run_plover_now
 * keeps whatever state the test has already set up.
 */
#include "tests/script/script_fixture.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check/wren.h"
#include "platform/sim.h"
#include "script/plover.h"

static const char *termpath(void)
{
    setenv("TERMPATH", scratch_dir(), 1);
    unsetenv("REMOTE");
    return scratch_dir();
}

void write_script(const char *name, const std::string &bytes)
{
    if (!write_file(std::string(termpath()) + "/" + name + ".scr", bytes))
        abort();
}

static run_result run(int (*program)(int, char **), const std::string &bytes)
{
    write_script("t", bytes);
    run_result result;
    result.code = run_program(program, {"prog", "t"});
    result.out = console_text_now();
    size_t parsing = result.out.find("Parsing...\n");
    if (parsing != std::string::npos)
        result.out.erase(0, parsing + strlen("Parsing...\n"));
    return result;
}

run_result run_plover_now(const std::string &body)
{
    return run(plover_main, INIT_LINE + body);
}

run_result run_plover(const std::string &body)
{
    sim_reset();
    return run_plover_now(body);
}

run_result run_plover_script(const std::string &script)
{
    sim_reset();
    return run(plover_main, script);
}

run_result run_wren(const std::string &body)
{
    sim_reset();
    return run(wren_main, INIT_LINE + body);
}
