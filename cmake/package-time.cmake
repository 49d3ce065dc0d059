# Run by cpack, for the package and for the source configuration alike.

# The source release is the last commit, as tools/dist packs it. The source
# configuration (the only one that packs directories) would pack the build
# tree as well, and with the package's finishing steps: it stops here.
if(CPACK_INSTALLED_DIRECTORIES)
    message(FATAL_ERROR "cpack does not make the source release: run tools/dist in the clone")
endif()

# Every time stamp in the package is SOURCE_DATE_EPOCH, which defaults to the
# date of the newest entry of packaging/changelog, as Debian's tools stamp a
# package. A release carries it, clone or tarball, so one release gives one
# package byte for byte, wherever and whenever it is built, and no git
# repository, the release's own or one around it, has a say.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    file(STRINGS ${CPACK_SOURCE_ROOT}/packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    # " -- Name <address>  Sun, 20 Dec 2026 06:12:08 +0000"
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
        message(FATAL_ERROR "packaging/changelog: the newest entry's last line is not \" -- name <address>  Day, DD Mon YYYY HH:MM:SS +ZZZZ\": \"${trailer}\"")
    endif()
    set(day ${CMAKE_MATCH_1})
    list(FIND months ${CMAKE_MATCH_2} month)
    if(month EQUAL -1)
        message(FATAL_ERROR "packaging/changelog: no month is called ${CMAKE_MATCH_2}: \"${trailer}\"")
    endif()
    math(EXPR month "${month} + 1")
    set(year ${CMAKE_MATCH_3})
    # Days from 1970-01-01 to the date (a proleptic Gregorian calendar whose
    # year starts on 1 March, so that the leap day comes last).
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} - 1")
        math(EXPR shifted "${month} + 9")
    else()
        math(EXPR shifted "${month} - 3")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR yearOfEra "${year} - ${era} * 400")
    math(EXPR dayOfYear "(153 * ${shifted} + 2) / 5 + ${day} - 1")
    math(EXPR dayOfEra "${yearOfEra} * 365 + ${yearOfEra} / 4 - ${yearOfEra} / 100 + ${dayOfYear}")
    math(EXPR days "${era} * 146097 + ${dayOfEra} - 719468")
    # The time is local to the zone given: UTC is that time less the offset.
    math(EXPR epoch "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}
        - (${CMAKE_MATCH_7}1) * (${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
