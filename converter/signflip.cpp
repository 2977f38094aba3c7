// signflip: changes the sample coding of ADF recordings in place, from two's
// complement to offset binary or back.
#include "command.h"
#include "console.h"

int main(int argc, char **argv)
{
    console_start(argc, argv);
    process_start();
    return run_command(argc, argv);
}
