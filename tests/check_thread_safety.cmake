# The thread-safety annotations are checked: a guarded field read with its lock held
# compiles under clang's -Wthread-safety -Werror, the same read without the lock (a plain
# and a recursive lock) is refused with the analysis's own error.
# Usage: cmake -DROOT=<source dir> -DCLANG=<clang++ of version 14 or later> -P check_thread_safety.cmake
if(NOT CLANG)
  message(FATAL_ERROR "CLANG not given")
endif()
set(src ${ROOT}/tests/threadsafety/unguarded_access.cpp)
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${ROOT})

execute_process(COMMAND ${CLANG} ${flags} ${src} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the guarded reads with their locks held were refused:\n${out}")
endif()

foreach(variant VQ_UNGUARDED_ACCESS VQ_UNGUARDED_RECURSIVE_ACCESS)
  execute_process(COMMAND ${CLANG} ${flags} -D${variant} ${src} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${variant}: a read without its lock compiled")
  endif()
  if(NOT out MATCHES "requires holding mutex")
    message(FATAL_ERROR "${variant}: refused, but not by the thread-safety analysis:\n${out}")
  endif()
endforeach()
message(STATUS "thread-safety check: the reads without their locks are refused")
