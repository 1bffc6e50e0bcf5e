// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Main.h"

// Hands the arguments to brontel_main and returns its result as the exit code.
int main(int argc, char** argv)
{
    return brontel_main(argc, argv);
}
