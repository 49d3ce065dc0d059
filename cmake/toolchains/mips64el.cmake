# 64-bit MIPS, little-endian, run under qemu-user. MIPS numbers its errnos and
# signals differently: EDQUOT is 1133, SIGXFSZ 31.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(crossTriple mips64el-linux-gnuabi64)
set(crossEmulator qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
