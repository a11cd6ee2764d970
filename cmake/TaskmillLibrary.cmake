# One static library per subsystem of the core, abseil-style: each names the subsystems it
# uses, and nothing else may be included from it.
#
#   taskmill_cc_library(NAME mill
#     DEPS taskmill::records taskmill::query ...   # subsystems it includes (and links)
#     [DIR mill]                                    # default: NAME; every *.cc in it, tests excepted
#     [SRCS providers/types.cc ...]                 # or these files only (paths under src/taskmill)
#     [EXCLUDE types.cc ...]                        # files of DIR that belong to another target
#     [LIBS PkgConfig::CURL ...])                   # outside libraries
#
# The declared DEPS are written to build/<dir>/layers.txt; scripts/check_layers.py reads it
# and fails the build when a file includes a header of a subsystem its own does not depend
# on (directly or through others), so an upward include is caught on every build.

set_property(GLOBAL PROPERTY TASKMILL_LAYERS "")
set_property(GLOBAL PROPERTY TASKMILL_LIBRARIES "")

function(taskmill_cc_library)
  cmake_parse_arguments(TM "" "NAME;DIR" "DEPS;SRCS;EXCLUDE;LIBS" ${ARGN})
  if(NOT TM_DIR)
    set(TM_DIR ${TM_NAME})
  endif()
  set(root "${PROJECT_SOURCE_DIR}/src/taskmill")
  if(TM_SRCS)
    list(TRANSFORM TM_SRCS PREPEND "${root}/" OUTPUT_VARIABLE sources)
    set(owned ${TM_SRCS})
    list(TRANSFORM owned REPLACE "\\.cc$" ".h" OUTPUT_VARIABLE headers)
    list(APPEND owned ${headers})
  else()
    # Globbing inside the directory keeps files added later picked up without a CMake edit.
    file(GLOB sources CONFIGURE_DEPENDS "${root}/${TM_DIR}/*.cc")
    list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
    foreach(excluded ${TM_EXCLUDE})
      list(REMOVE_ITEM sources "${root}/${TM_DIR}/${excluded}")
    endforeach()
    set(owned "${TM_DIR}/")
  endif()

  set(target taskmill_${TM_NAME})
  add_library(${target} STATIC ${sources})
  add_library(taskmill::${TM_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${TM_DEPS} ${TM_LIBS})
  if(TASKMILL_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()

  # One line per library: name, the files it owns, and the subsystems it may include.
  set(deps "")
  foreach(dep ${TM_DEPS})
    string(REGEX REPLACE "^taskmill::" "" dep "${dep}")
    list(APPEND deps ${dep})
  endforeach()
  list(JOIN owned "," owned_text)
  list(JOIN deps "," deps_text)
  set_property(GLOBAL APPEND PROPERTY TASKMILL_LAYERS "${TM_NAME} ${owned_text} ${deps_text}")
  set_property(GLOBAL APPEND PROPERTY TASKMILL_LIBRARIES ${target})
endfunction()

# The layering check, run as part of every build, and `taskmill_core`, an interface library
# that links every subsystem for the module, tests, fuzzers and benchmarks.
function(taskmill_finish_libraries)
  get_property(layers GLOBAL PROPERTY TASKMILL_LAYERS)
  get_property(libraries GLOBAL PROPERTY TASKMILL_LIBRARIES)
  list(JOIN layers "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/layers.txt" "${text}\n")

  file(GLOB_RECURSE checked CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/taskmill/*.h"
       "${PROJECT_SOURCE_DIR}/src/taskmill/*.cc")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/layers.ok"
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_layers.py"
            "${CMAKE_BINARY_DIR}/layers.txt" "${PROJECT_SOURCE_DIR}/src/taskmill"
    COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/layers.ok"
    DEPENDS ${checked} "${CMAKE_BINARY_DIR}/layers.txt" "${PROJECT_SOURCE_DIR}/scripts/check_layers.py"
    COMMENT "Checking that includes follow the layers")
  add_custom_target(taskmill_layers ALL DEPENDS "${CMAKE_BINARY_DIR}/layers.ok")

  add_library(taskmill_core INTERFACE)
  target_link_libraries(taskmill_core INTERFACE ${libraries})
  foreach(lib ${libraries})
    add_dependencies(${lib} taskmill_layers)
  endforeach()
endfunction()
