# The build lays out the tree a user would install under STAGE_DIR; programs and
# libraries are written straight into it and find each other through RUNPATH.
set(STAGE_DIR "${CMAKE_BINARY_DIR}/stage" CACHE PATH "Folder that receives the installed tree")
set(STAGE_SERVICE_ROOT "${STAGE_DIR}/Fixwell")
set(STAGE_SERVICE_BIN "${STAGE_SERVICE_ROOT}/bin/x64")
set(STAGE_SERVICE_LIB "${STAGE_SERVICE_ROOT}/lib/x64")
file(MAKE_DIRECTORY "${STAGE_SERVICE_BIN}" "${STAGE_SERVICE_LIB}" "${STAGE_SERVICE_ROOT}/config")

# A shared library of the system: no "lib" prefix is added, it lands in the
# service's library folder and finds its neighbours beside itself.
function(stage_service_library target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${STAGE_SERVICE_LIB}"
    BUILD_RPATH "$ORIGIN"
    BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# A program of the service: it lands in bin/x64 and finds its libraries in lib/x64.
function(stage_service_program target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${STAGE_SERVICE_BIN}"
    BUILD_RPATH "$ORIGIN;$ORIGIN/../../lib/x64"
    BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# A file (usually the system's ffmpeg) linked into a folder under a given name.
function(stage_link name target_file folder)
  string(MAKE_C_IDENTIFIER "stage_link_${folder}_${name}" link_target)
  add_custom_target(${link_target} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
    COMMAND ${CMAKE_COMMAND} -E create_symlink "${target_file}" "${folder}/${name}"
    VERBATIM)
endfunction()

# FFmpeg's libraries leave allocations behind when they are unloaded, which the
# leak checker reports once a program unloads lib_clipsmith. Programs that load
# and unload it keep FFmpeg loaded for their whole life by linking it.
function(keep_ffmpeg_loaded target)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  target_link_libraries(${target} PRIVATE PkgConfig::FFMPEG)
endfunction()

# The client loads the communication library, and with it the logging library,
# from its own folder: a copy of such a library also lands in the stage root.
function(stage_client_copy target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${target}>" "${STAGE_DIR}/"
    VERBATIM)
endfunction()
