# Installs the build tree BUILD into a fresh prefix under WORK and builds the C host
# tests/install/host.c against it as README.md tells a user to: with the README's own
# pkg-config command line (taken from README, the pkg-config name PC_NAME put in), and as a
# CMake project with find_package. Both hosts run (through EMULATOR when cross-compiled)
# unless RUN is off, without LD_LIBRARY_PATH: each must find the library by itself. They
# must answer VERSION, and the header's compile-time version, pkg-config's version and the
# CMake package's version must all be the version of VERSION.
# -D: BUILD, WORK, SOURCE (tests/install), README, CC, PC_NAME, LIB (the deliverable's target), VERSION, RUN,
# [TOOLCHAIN], [EMULATOR with its arguments joined by "|"]
include(${CMAKE_CURRENT_LIST_DIR}/TextLines.cmake)

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The C host's command line of the README: the line that begins with "cc host.c" in the
# README's pkg-config recipe, with the lines it continues with a "\" at its end.
function(readme_recipe result)
  # The recipe holds none of the characters replaced but the "\" (<bs>) that continues a
  # line.
  vq_text_lines(${README} lines)
  set(recipe "")
  set(taking OFF)
  foreach(line IN LISTS lines)
    if(NOT taking AND line MATCHES "^[ \t]*cc host\\.c .*pkg-config")
      set(taking ON)
    endif()
    if(taking)
      string(STRIP "${line}" line)
      if(line MATCHES "<bs>$")
        string(REGEX REPLACE "[ \t]*<bs>$" "" line "${line}")
        string(APPEND recipe "${line} ")
      else()
        string(APPEND recipe "${line}")
        break()
      endif()
    endif()
  endforeach()
  if(NOT recipe)
    message(FATAL_ERROR "${README}: no line \"cc host.c ... pkg-config ...\"")
  endif()
  set(${result} "${recipe}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" release "${VERSION}")
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run_checked(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f include/vq_multisource.h include/vq_multisource_version.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE libs RELATIVE ${prefix} ${prefix}/*.so)
file(GLOB_RECURSE pcs RELATIVE ${prefix} ${prefix}/*.pc)
file(GLOB_RECURSE configs RELATIVE ${prefix} ${prefix}/*Config.cmake)
message(STATUS "installed: ${libs} ${pcs} ${configs}")
list(LENGTH libs nlibs)
if(NOT nlibs EQUAL 2 OR NOT libs MATCHES "libvq_linux_arm32.so" OR NOT libs MATCHES "libvq_linux_arm32_cdecl.so")
  message(FATAL_ERROR "expected both deliverables and nothing else, found: ${libs}")
endif()
if(NOT pcs MATCHES "/${PC_NAME}.pc" OR NOT configs MATCHES "vq_multisourceConfig.cmake")
  message(FATAL_ERROR "pkg-config file or CMake package missing: ${pcs} ${configs}")
endif()
list(GET pcs 0 pc)
get_filename_component(pcdir ${prefix}/${pc} DIRECTORY)

# 1. The README's pkg-config recipe, PKG_CONFIG_PATH naming the prefix's folder as the
# README says, relative to the folder the recipe runs in (a relative prefix gives that):
# the host must still run from any other folder. A cross build sees only the prefix's
# files (PKG_CONFIG_LIBDIR), as its environment would.
file(RELATIVE_PATH pcdir_relative ${WORK} ${pcdir})
set(ENV{PKG_CONFIG_PATH} ${pcdir_relative})
if(TOOLCHAIN)
  set(ENV{PKG_CONFIG_LIBDIR} ${pcdir_relative})
else()
  unset(ENV{PKG_CONFIG_LIBDIR})
endif()
execute_process(COMMAND pkg-config --modversion ${PC_NAME} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --modversion ${PC_NAME} failed (${rc}): ${out}\n${err}")
endif()
string(STRIP "${out}" pc_version)
if(NOT pc_version STREQUAL release)
  message(FATAL_ERROR "pkg-config says version ${pc_version}, the library is ${VERSION}")
endif()
readme_recipe(recipe)
string(REPLACE " vq_multisource)" " ${PC_NAME})" recipe "${recipe}")
string(REGEX REPLACE "^cc " "\"${CC}\" " recipe "${recipe}")
message(STATUS "README recipe: ${recipe}")
file(COPY ${SOURCE}/host.c DESTINATION ${WORK})
execute_process(COMMAND sh -c "${recipe}" WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/host)
  message(FATAL_ERROR "the README's recipe failed (${rc}): ${recipe}\n${out}\n${err}")
endif()

# 2. find_package in a small CMake project (it checks the package's version itself).
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run_checked(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmakehost -DCMAKE_PREFIX_PATH=${prefix} ${toolchain}
            -DCMAKE_BUILD_TYPE=Release -DVQ_LIB=${LIB} -DVQ_EXPECTED_VERSION=${release})
run_checked(${CMAKE_COMMAND} --build ${WORK}/cmakehost)

if(RUN)
  # Neither host may need LD_LIBRARY_PATH: the pkg-config host has the README's run path,
  # the CMake host the one CMake gives a build tree. Both start from another folder than
  # the one they were built in.
  unset(ENV{LD_LIBRARY_PATH})
  file(MAKE_DIRECTORY ${WORK}/elsewhere)
  foreach(host ${WORK}/host ${WORK}/cmakehost/host)
    execute_process(COMMAND ${EMULATOR} ${host} "${VERSION}" WORKING_DIRECTORY ${WORK}/elsewhere RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${host} failed (${rc}) from ${WORK}/elsewhere:\n${out}\n${err}")
    endif()
    string(STRIP "${out}" out)
    message(STATUS "${out}")
    if(NOT out MATCHES "header ${release}[) ]")
      message(FATAL_ERROR "${host} was built with another header version than ${release}: ${out}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK})
