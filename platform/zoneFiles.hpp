#pragma once

namespace platform {

// Whether the C library may be handed TZ of `env` (the environment the
// program started with): whether each file it would open for that TZ, found
// by its own lookup, is one it reads at once and without harm.
//
// glibc opens and reads a zone's file blocking, whatever it is: a FIFO would
// hang the caller, and a descriptor under /proc would give it the caller's
// bytes. So with glibc, each file it would open (the zone's, and posixrules
// where a rule with daylight time but no dates sends it there) must be
// missing or a regular file. musl opens a file without waiting and maps it,
// so only a regular file whose structure would make musl read outside it,
// which ends the process where nothing is mapped there, is refused.
//
// false also where the check itself can't be made (no descriptor left, a
// read that fails, a file under another process's lease): the zone is then
// not handed over at all.
[[nodiscard]] bool zoneIsSafeToRead(char* const* env) noexcept;

}  // namespace platform
