// Put before every source by the musl toolchain (musl.cmake). g++'s C++
// headers are configured for glibc and ask its version with __GLIBC_PREREQ,
// which musl does not define: it is no version of glibc.
#define __GLIBC_PREREQ(major, minor) 0
