# The version Windows shows in a program's file properties, and its application manifest, for
# each program of the Windows build (combridge.exe, combridge-ctl.exe): one template of each
# (packaging/windows), filled in with the program's name and what it is. The four numbers of a
# Windows version are the project's, zero where it gives none.
set(COMBRIDGE_FILE_VERSION "")
foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
        set(number 0)
    endif()
    list(APPEND COMBRIDGE_FILE_VERSION ${number})
endforeach()
list(JOIN COMBRIDGE_FILE_VERSION "," COMBRIDGE_RC_VERSION)
list(JOIN COMBRIDGE_FILE_VERSION "." COMBRIDGE_FILE_VERSION)

# Gives `target` its version resource and manifest; `description` is what Windows shows as the
# file's description.
function(combridge_windows_resources target description)
    set(COMBRIDGE_PROGRAM "${target}")
    set(COMBRIDGE_PROGRAM_DESCRIPTION "${description}")
    set(COMBRIDGE_MANIFEST ${CMAKE_BINARY_DIR}/packaging/${target}.exe.manifest)
    set(rc ${CMAKE_BINARY_DIR}/packaging/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/combridge.manifest.in ${COMBRIDGE_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/combridge.rc.in ${rc} @ONLY)
    # The resource compiler's dependency scan sees #include, not the file a resource is read from.
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${COMBRIDGE_MANIFEST})
    target_sources(${target} PRIVATE ${rc})
endfunction()
