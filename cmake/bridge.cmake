# The bridge executable: the entry program over the platform layer (combridge_platform), the
# entry program's own parts (combridge_app) and the core. The default device port's name is
# compiled in (the command line may name another); a copy for the end-to-end tests is built with
# a path of their own. Only the entry function takes the port's name.
function(combridge_add_bridge target port_name output_dir)
    add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/app/main.cpp
        ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/app/notices.cpp)
    target_link_libraries(${target} PRIVATE combridge_app combridge_console combridge_platform combridge_core)
    target_compile_definitions(${target} PRIVATE DEVICE_PORT_NAME="${port_name}"
        COMBRIDGE_VERSION="${PROJECT_VERSION}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME combridge RUNTIME_OUTPUT_DIRECTORY "${output_dir}")
    combridge_warnings(${target})
    if(WIN32)
        target_link_libraries(${target} PRIVATE ws2_32)
        target_link_options(${target} PRIVATE -static)
    endif()
endfunction()
