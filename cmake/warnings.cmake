option(COMBRIDGE_WERROR "Treat compiler warnings as errors" OFF)

function(combridge_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(COMBRIDGE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
