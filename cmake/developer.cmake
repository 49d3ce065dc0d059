# What the developers' builds add to the project's own targets, through the
# target `developer`; a packager's build gets none of it and keeps its flags.

option(INPUT_ECHO_DEVELOPER "Strict warnings, as errors (the presets turn this on)" OFF)
option(INPUT_ECHO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The warnings alone, for the helpers a cross build compiles for the host too.
set(developerWarnings "")
if(INPUT_ECHO_DEVELOPER)
    set(developerWarnings -Wall -Wextra -Wpedantic -Werror)
endif()
add_library(developer INTERFACE)
target_compile_options(developer INTERFACE ${developerWarnings})
if(INPUT_ECHO_SANITIZE)
    if(INPUT_ECHO_STATIC)
        message(FATAL_ERROR "INPUT_ECHO_SANITIZE needs a dynamic link: turn INPUT_ECHO_STATIC off")
    endif()
    target_compile_options(developer INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(developer INTERFACE -fsanitize=address,undefined)
endif()
