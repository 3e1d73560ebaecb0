# Installs the build into a temporary prefix, then builds and runs a client of
# the installed package through find_package(TalvekOgl) and through pkg-config.
file(REMOVE_RECURSE "${WORK_DIR}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(internal OglWorker.h MacOglWorker.h CoreTrackerHolder.h DriverInformation.h Testing/ContextFactory.h Testing/DrawPlaneHook.h egl/EglOpenGLContext.h FrameParts/ConversionPass.h Private/ThreadAffinity.h)
  if(EXISTS "${prefix}/include/talvek-ogl/Proc/OglManager/${internal}")
    message(FATAL_ERROR "internal header installed: ${internal}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
message(STATUS "find_package consumer: ${last_output}")

file(GLOB pcdir "${prefix}/lib*/pkgconfig" "${prefix}/lib/*/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
# The README's command line, word for word: the program runs without
# LD_LIBRARY_PATH.
run(pkg-config --cflags --libs talvek-ogl)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=libdir talvek-ogl)
string(STRIP "${last_output}" libdir)
run(c++ ${SOURCE_DIR}/main.cpp -o "${WORK_DIR}/pc-consumer" ${flags} -Wl,-rpath,${libdir})
unset(ENV{LD_LIBRARY_PATH})
run("${WORK_DIR}/pc-consumer")
message(STATUS "pkg-config consumer: ${last_output}")

# The installed command finds the installed library without LD_LIBRARY_PATH.
unset(ENV{LD_LIBRARY_PATH})
run("${prefix}/bin/talvek-ogl" --version)
if(NOT last_output MATCHES "talvek-ogl [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "the installed command did not say its version: ${last_output}")
endif()
message(STATUS "installed command: ${last_output}")
