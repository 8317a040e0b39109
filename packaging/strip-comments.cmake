# Run by CPack over the staged .deb tree, after its own strip: takes the sections out of the
# programs that Debian's strip takes out (the compiler's identification in .comment, and .note),
# which lintian otherwise reports as unneeded.
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*")
# And the extcap program, in Wireshark's folder.
file(GLOB extcaps "${CPACK_TEMPORARY_DIRECTORY}/usr/lib/*/wireshark/extcap/*")
list(APPEND programs ${extcaps})
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_COMBRIDGE_STRIP}" --remove-section=.comment --remove-section=.note
                            "${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not strip ${program}")
    endif()
endforeach()
if(NOT programs)
    message(FATAL_ERROR "no programs under ${CPACK_TEMPORARY_DIRECTORY}/usr/bin to strip")
endif()
