# Small helpers that every package folder uses to declare its targets.
#
#   ost_library([SRCS a.cc ...] [DEPS target ...] [PUBLIC_DEPS ...])
#       The package's static library, named after its folder: util/broadcast -> util_broadcast.
#       Without SRCS the library is header-only (an INTERFACE target).
#   ost_test([NAME suffix] SRCS a_test.cc ... [DEPS target ...] [RESOURCE_LOCK name])
#       A GoogleTest executable beside the code, linked with the package's library and gtest_main,
#       registered with CTest and labelled with its top-level folder (util, rpc, db, ...). Each
#       test case runs as a process of its own, side by side with others; RESOURCE_LOCK keeps the
#       cases that share something of the machine's (the process list, say) from running at once.
#   ost_proto(PROTOS a.proto ... [SRCS a_json.cc ...] [DEPS other_proto_target ...] [NAME target])
#       Generated records (proto/gen's protoc-gen-ost) for the package's .proto files, as a static
#       library named <package>_proto (util/backoff -> util_backoff_proto) linked to proto_runtime
#       and DEPS (the _proto targets of imported files; proto_wkt for google/protobuf/*.proto).
#       Files are generated into the build tree under their path from the root, so code includes
#       "util/backoff/backoff.pb.h". Imports are written from the root ("util/backoff/backoff.proto");
#       google/protobuf/*.proto come from Debian's libprotobuf-dev and generate proto/wkt/*.pb.h.
#       SRCS are hand-written parts of the records themselves (the JSON form of a record whose
#       options say custom_json), compiled into the same library.
#   ost_fuzz(NAME name SRCS a_fuzz.cc ... [DEPS target ...] [SEEDS dir] [MAX_LEN n])
#       A libFuzzer target (only with OST_BUILD_FUZZ, built by scripts/fuzz with clang), named
#       <package>_<name>_fuzz. scripts/fuzz builds every such target (target fuzz_all) and runs
#       each for a fixed time from its SEEDS folder (relative to the package), if any.
#   ost_subdirectories(dir ...)
#       add_subdirectory for each folder that has a CMakeLists.txt.
#   ost_use_pch(target common|test)
#       Reuse the build's precompiled header (OST_PCH_COMMON or OST_PCH_TEST below);
#       ost_library, ost_test and ost_proto call it. A source whose own options change the
#       language level sets SKIP_PRECOMPILE_HEADERS.

function(ost_package_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(ost_top_folder out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

function(ost_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    ost_package_name(name)
  endif()
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_DEPS} Threads::Threads)
    ost_use_pch(${name} common)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PUBLIC_DEPS} Threads::Threads)
  endif()
endfunction()

function(ost_test)
  if(NOT OST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;RESOURCE_LOCK" "SRCS;DEPS" ${ARGN})
  ost_package_name(pkg)
  set(extra)
  if(ARG_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_NAME)
    set(name ${pkg}_${ARG_NAME}_test)
  else()
    set(name ${pkg}_test)
  endif()
  add_executable(${name} ${ARG_SRCS})
  set(libs ${ARG_DEPS})
  if(TARGET ${pkg})
    list(PREPEND libs ${pkg})
  endif()
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  ost_use_pch(${name} test)
  ost_top_folder(top)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${top}" TIMEOUT 300 ${extra})
  set_property(GLOBAL APPEND PROPERTY OST_TESTS_${top} ${name})
endfunction()

find_program(OST_PROTOC protoc REQUIRED)
find_path(OST_PROTOBUF_INCLUDE google/protobuf/timestamp.proto REQUIRED)

function(ost_proto)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;SRCS;DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    ost_package_name(pkg)
    set(name ${pkg}_proto)
  endif()
  set(abs_protos)
  set(outputs)
  set(sources)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" in_tree)
    if(in_tree EQUAL 0)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    else()
      file(RELATIVE_PATH rel "${OST_PROTOBUF_INCLUDE}" "${abs}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" base "${rel}")
    string(REGEX REPLACE "^google/protobuf/" "proto/wkt/" base "${base}")
    list(APPEND abs_protos ${abs})
    list(APPEND sources ${PROJECT_BINARY_DIR}/${base}.pb.cc)
    list(APPEND outputs ${PROJECT_BINARY_DIR}/${base}.pb.cc ${PROJECT_BINARY_DIR}/${base}.pb.h)
  endforeach()
  # Regenerate when an imported file of a DEPS target changes too.
  set(imported)
  foreach(dep ${ARG_DEPS})
    list(APPEND imported "$<$<TARGET_EXISTS:${dep}>:$<TARGET_PROPERTY:${dep},OST_PROTO_FILES>>")
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${OST_PROTOC} --plugin=protoc-gen-ost=$<TARGET_FILE:protoc-gen-ost>
            --ost_out=${PROJECT_BINARY_DIR} -I${PROJECT_SOURCE_DIR} -I${OST_PROTOBUF_INCLUDE}
            ${abs_protos}
    DEPENDS ${abs_protos} ${imported} protoc-gen-ost ${PROJECT_SOURCE_DIR}/proto/options.proto
    COMMENT "Generating records of ${name}"
    VERBATIM)
  add_library(${name} STATIC ${sources} ${ARG_SRCS})
  set_property(TARGET ${name} PROPERTY OST_PROTO_FILES ${abs_protos})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC proto_runtime ${ARG_DEPS})
  ost_use_pch(${name} common)
endfunction()

macro(ost_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

function(ost_fuzz)
  if(NOT OST_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;SEEDS;MAX_LEN" "SRCS;DEPS" ${ARGN})
  ost_package_name(pkg)
  set(name ${pkg}_${ARG_NAME}_fuzz)
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seeds "")
  if(ARG_SEEDS)
    set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS}")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  # One line a target for scripts/fuzz: binary, max input length, seeds folder.
  set_property(GLOBAL APPEND PROPERTY OST_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY OST_FUZZ_LINES "$<TARGET_FILE:${name}> ${ARG_MAX_LEN} ${seeds}")
endfunction()

# Called once at the end of the root CMakeLists.txt: the fuzz_all target and the list that
# scripts/fuzz reads (build/<dir>/fuzz_targets.txt).
function(ost_fuzz_finish)
  if(NOT OST_BUILD_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY OST_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY OST_FUZZ_LINES)
  add_custom_target(fuzz_all DEPENDS ${targets})
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()

# Precompiled headers: one target per kind compiles the headers below once, and every library
# (common) or test (test) reuses them. Reuse needs the same compile options everywhere, which is why
# the definitions of fmt, spdlog and GoogleTest are made for every target in the root file. Only
# headers of the standard library and of libraries the whole project uses belong here, named as
# system headers: a project header would rebuild everything when it changes, and a path into the
# source tree would keep a clone in another folder from reusing cached objects.
set(OST_PCH_COMMON
    <algorithm> <array> <atomic> <bit> <charconv> <chrono> <compare> <condition_variable>
    <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <functional> <limits>
    <map> <memory> <mutex> <optional> <random> <set> <shared_mutex> <span> <string>
    <string_view> <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility>
    <variant> <vector> <fmt/format.h>)
set(OST_PCH_TEST ${OST_PCH_COMMON} <gtest/gtest.h>)

function(ost_pch_holders)
  if(NOT OST_PCH)
    return()
  endif()
  set(kinds common)
  if(OST_BUILD_TESTS)
    list(APPEND kinds test)
  endif()
  foreach(kind ${kinds})
    string(TOUPPER ${kind} upper)
    add_library(ost_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/holder.cc)
    target_precompile_headers(ost_pch_${kind} PRIVATE ${OST_PCH_${upper}})
  endforeach()
  target_link_libraries(ost_pch_common PRIVATE fmt::fmt)
  if(OST_BUILD_TESTS)
    target_link_libraries(ost_pch_test PRIVATE fmt::fmt GTest::gtest)
  endif()
endfunction()

function(ost_use_pch target kind)
  if(NOT OST_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  # The headers are C++ only; a target with C sources (the script engine's module) goes without.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(TARGET ost_pch_${kind} AND NOT sources)
    target_precompile_headers(${target} REUSE_FROM ost_pch_${kind})
  endif()
endfunction()
