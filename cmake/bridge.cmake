# The bridge executable: the entry program over the platform layer (combridge_platform), the
# console interpreter (combridge_console), the entry program's own parts (combridge_app) and the
# core. The port it opens when the command line names none (DEVICE_PORT_NAME) is compiled in;
# only the entry function takes it. Everything else that runs a bridge (scripts/run, the tests,
# the benchmark) runs this one and names its device port on the command line.
add_executable(combridge ${CMAKE_CURRENT_LIST_DIR}/../src/app/main.cpp)
target_link_libraries(combridge PRIVATE combridge_app combridge_record combridge_console combridge_platform
    combridge_command_line combridge_core)
target_compile_definitions(combridge PRIVATE DEVICE_PORT_NAME="${DEVICE_PORT_NAME}"
    COMBRIDGE_VERSION="${PROJECT_VERSION}")
combridge_warnings(combridge)
combridge_no_exceptions(combridge)
if(WIN32)
    # -municode: the entry function is wmain, handed the command line in UTF-16 (main.cpp).
    target_link_options(combridge PRIVATE -static -municode)
endif()
if(WIN32)
    # The version Windows shows in the file's properties, and the manifest: it asks for no
    # elevation and names the Windows versions the program is built for. The four numbers of a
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
    set(COMBRIDGE_MANIFEST ${CMAKE_BINARY_DIR}/packaging/combridge.exe.manifest)
    set(COMBRIDGE_RC ${CMAKE_BINARY_DIR}/packaging/combridge.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/combridge.manifest.in ${COMBRIDGE_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/combridge.rc.in ${COMBRIDGE_RC} @ONLY)
    # The resource compiler's dependency scan sees #include, not the file a resource is read from.
    set_source_files_properties(${COMBRIDGE_RC} PROPERTIES OBJECT_DEPENDS ${COMBRIDGE_MANIFEST})
    target_sources(combridge PRIVATE ${COMBRIDGE_RC})
endif()
