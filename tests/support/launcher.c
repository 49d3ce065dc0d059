// Runs the program under test in its emulator. The fixture starts the program
// with fexecve, which needs a native executable: built for the host, this
// stands in for a program of another architecture. The build gives EMULATOR,
// the emulator's command as C strings, and PROGRAM, the program's path.
//
// The program's bytes are built into the launcher, and the emulator is handed
// a copy of them in memory, by its /proc/self/fd path, not PROGRAM: a child
// that the fixture runs as "nobody" may not search the directories on the way
// to the build (a checkout under a directory only root may enter), while it
// was handed the launcher itself as an open descriptor. The copy stays open in
// the emulated program, above its standard streams.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The program's bytes and their count.
__asm__(".pushsection .rodata\n"
        ".balign 8\n"
        "programSize: .8byte 1f - programImage\n"
        "programImage: .incbin \"" PROGRAM "\"\n"
        "1:\n"
        ".popsection\n");
extern const uint64_t programSize;
extern const char programImage[];

static int fail(const char* what) {
    fprintf(stderr, "launcher: %s: %s\n", what, strerror(errno));
    return 127;
}

int main(int argc, char** argv) {
    // Above 0 to 2, which the fixture may have left closed for the program.
    const int memory = memfd_create("input-echo", 0);
    const int image = memory < 0 ? -1 : fcntl(memory, F_DUPFD, 3);
    if (image < 0) {
        return fail("memfd_create");
    }
    close(memory);
    // Copied through a mapping, not with write(2), which the tests trace and
    // inject faults into.
    const size_t size = (size_t)programSize;
    void* copy = ftruncate(image, (off_t)size) == 0 ? mmap(NULL, size, PROT_WRITE, MAP_SHARED, image, 0) : MAP_FAILED;
    if (copy == MAP_FAILED) {
        return fail("copying the program");
    }
    memcpy(copy, programImage, size);
    munmap(copy, size);
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", image);

    static const char* const emulator[] = {EMULATOR};
    const size_t fixed = sizeof emulator / sizeof emulator[0];
    // The emulator's command, "-0 NAME" to pass on the name the program was
    // started with, the program, its arguments and the closing null.
    const char** args = calloc(fixed + 3 + (size_t)argc, sizeof *args);
    if (args == NULL) {
        return fail("calloc");
    }
    size_t n = 0;
    for (; n < fixed; ++n) {
        args[n] = emulator[n];
    }
    args[n++] = "-0";
    args[n++] = argc > 0 ? argv[0] : PROGRAM;
    args[n++] = path;
    for (int i = 1; i < argc; ++i) {
        args[n++] = argv[i];
    }
    execv(emulator[0], (char* const*)args);
    return fail(emulator[0]);
}
