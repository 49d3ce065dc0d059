// Runs the program under test in its emulator. The fixture starts the program
// with fexecve, which needs a native executable: built for the host, this
// stands in for a program of another architecture. The build gives EMULATOR,
// the emulator's command as C strings, and PROGRAM, the program's path.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static const char* const emulator[] = {EMULATOR};
    const size_t fixed = sizeof emulator / sizeof emulator[0];
    // The emulator's command, "-0 NAME" to pass on the name the program was
    // started with, the program, its arguments and the closing null.
    const char** args = calloc(fixed + 3 + (size_t)argc, sizeof *args);
    if (args == NULL) {
        perror("launcher");
        return 127;
    }
    size_t n = 0;
    for (; n < fixed; ++n) {
        args[n] = emulator[n];
    }
    args[n++] = "-0";
    args[n++] = argc > 0 ? argv[0] : PROGRAM;
    args[n++] = PROGRAM;
    for (int i = 1; i < argc; ++i) {
        args[n++] = argv[i];
    }
    execv(emulator[0], (char* const*)args);
    fprintf(stderr, "launcher: %s: %s\n", emulator[0], strerror(errno));
    return 127;
}
