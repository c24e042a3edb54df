#include "tests/script/script_fixture.h"
#include "tests/script/scratch_dir.h"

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
    std::string path = std::string(termpath()) + "/" + name + ".scr";
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

static run_result run(int (*program)(int, char **), const std::string &bytes)
{
    write_script("t", bytes);
    char name[] = "prog";
    char base[] = "t";
    char *argv[] = {name, base, nullptr};
    run_result result;
    result.code = sim_run(program, 2, argv);
    size_t length = 0;
    const char *console = sim_console(&length);
    result.out.assign(console, length);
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

run_result run_wren(const std::string &body)
{
    sim_reset();
    return run(wren_main, INIT_LINE + body);
}

std::string line_sent(void)
{
    size_t count = 0;
    const uint8_t *sent = sim_line_sent(&count);
    return std::string((const char *)sent, count);
}
