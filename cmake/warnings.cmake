option(COMBRIDGE_WERROR "Treat compiler warnings as errors" OFF)

# -Wconversion and -Wsign-conversion: a value that narrows or changes sign on its way into
# another type does so where the source says so, with a cast, not silently.
# C++ only: the resource compiler of the Windows build takes none of these.
function(combridge_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion>)
    if(COMBRIDGE_WERROR)
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    endif()
endfunction()

# The bridge's own code throws nothing and catches nothing: compiled so, it carries no unwinding
# tables and needs nothing of the C++ runtime library for them (the bridge links only the C
# library; the package step checks it).
function(combridge_no_exceptions target)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
endfunction()
