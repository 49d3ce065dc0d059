#!/bin/sh
# Run by the linker on each error in the link of a program without the C++
# runtime (CMakeLists.txt), as: undefined-symbol NAME, or missing-lib NAME.
# Says which undefined symbol is the C++ runtime's, and why it is missing.
[ "$1" = undefined-symbol ] || exit 0
name=$(c++filt "$2" 2>/dev/null || echo "$2")
case $name in
    std::* | "operator new"* | "operator delete"* | __cxa_* | __gxx_* | "typeinfo "* | "vtable "*)
        echo "$name is part of the C++ runtime, which this program is linked without:" \
            "CMakeLists.txt says why, and platform/cxxRuntime.cpp defines what its headers call" >&2
        ;;
esac
