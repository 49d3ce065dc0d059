# Run after the static flavour is linked (CMakeLists.txt), with PROGRAM and
# READELF: the program must start without a program interpreter and need no
# shared library, whatever flags the build was given.
execute_process(COMMAND ${READELF} -lW ${PROGRAM} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
if(headers MATCHES "INTERP")
    message(FATAL_ERROR "${PROGRAM} is not static: it names a program interpreter")
endif()
execute_process(COMMAND ${READELF} -dW ${PROGRAM} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(needed)
    message(FATAL_ERROR "${PROGRAM} is not static: it needs ${needed}")
endif()
