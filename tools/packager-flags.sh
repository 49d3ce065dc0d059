# Sourced by the tools that build as packagers of other distributions do:
# each distribution's usual compiler and link flags, as "FLAGS|LDFLAGS"
# (FLAGS for both CFLAGS and CXXFLAGS). Debian's are cmake/debian-flags.cmake's.
debianFlags=$(
    eval "$(cmake -P cmake/debian-flags.cmake)"
    echo "$CXXFLAGS|$LDFLAGS"
)
fedoraFlags='-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security
    -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -mtune=generic
    -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection|-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto'
archFlags='-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security
    -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -Wp,-D_GLIBCXX_ASSERTIONS
    -g -flto=auto|-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs -flto=auto'
alpineFlags='-Os -fstack-clash-protection -Wformat -Werror=format-security -D_GLIBCXX_ASSERTIONS=1|-Wl,--as-needed,-O1,--sort-common'
