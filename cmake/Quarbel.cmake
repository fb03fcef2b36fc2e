# Build conventions shared by every library of the tree.

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
# Debian's static gtest was compiled against the C++ library's extern templates, so it leaves
# members such as basic_string::swap or _M_replace undefined. An object of ours holding a weak
# instantiation of one would be pulled out of its archive only to satisfy gtest, dragging the FMU
# entry points and their undefined generated-code symbols into a program that has no model. Every
# program that links gtest loads libstdc++ before any archive, so those references resolve there.
set_property(TARGET GTest::gtest APPEND PROPERTY INTERFACE_LINK_OPTIONS
  "LINKER:--push-state,--no-as-needed" -lstdc++ "LINKER:--pop-state")
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Numerics must be reproducible digit for digit: no contraction into FMA, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)

if(QUARBEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARBEL_TSAN)
  if(QUARBEL_SANITIZE)
    message(FATAL_ERROR "QUARBEL_TSAN and QUARBEL_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# SUNDIALS 6.4 (Debian) and SuiteSparse KLU.
find_package(SUNDIALS 6.4 REQUIRED COMPONENTS arkode cvode idas kinsol nvecserial sunmatrixdense
  sunmatrixband sunmatrixsparse sunlinsoldense sunlinsolband sunlinsolklu sunlinsolspgmr
  sunlinsolspbcgs sunlinsolsptfqmr sunnonlinsolnewton sunnonlinsolfixedpoint)
find_path(KLU_INCLUDE_DIR klu.h PATH_SUFFIXES suitesparse REQUIRED)
find_library(KLU_LIBRARY klu REQUIRED)
find_library(AMD_LIBRARY amd REQUIRED)
find_library(COLAMD_LIBRARY colamd REQUIRED)
find_library(BTF_LIBRARY btf REQUIRED)
find_library(SUITESPARSECONFIG_LIBRARY suitesparseconfig REQUIRED)
# IDAS in place of IDA: sensitivities live there; the two are never linked together.
if(NOT TARGET quarbel::sundials)
  add_library(quarbel::sundials INTERFACE IMPORTED GLOBAL)
  target_link_libraries(quarbel::sundials INTERFACE SUNDIALS::cvode SUNDIALS::idas
    SUNDIALS::kinsol SUNDIALS::nvecserial SUNDIALS::sunmatrixdense SUNDIALS::sunmatrixband
    SUNDIALS::sunmatrixsparse SUNDIALS::sunlinsoldense SUNDIALS::sunlinsolband
    SUNDIALS::sunlinsolklu SUNDIALS::sunlinsolspgmr SUNDIALS::sunlinsolspbcgs
    SUNDIALS::sunlinsolsptfqmr SUNDIALS::sunnonlinsolnewton SUNDIALS::sunnonlinsolfixedpoint)
endif()
if(NOT TARGET quarbel::klu)
  add_library(quarbel::klu INTERFACE IMPORTED GLOBAL)
  target_include_directories(quarbel::klu INTERFACE ${KLU_INCLUDE_DIR})
  target_link_libraries(quarbel::klu INTERFACE ${KLU_LIBRARY} ${AMD_LIBRARY} ${COLAMD_LIBRARY}
    ${BTF_LIBRARY} ${SUITESPARSECONFIG_LIBRARY})
endif()

# quarbel_library(<name> [LIBS <deps>...])
# A static library from src/*.cpp and src/*.c of the current directory, public headers in include/.
function(quarbel_library name)
  cmake_parse_arguments(QL "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT srcs)
    return()  # the library joins the build with its first source file
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(QL_LIBS)
    target_link_libraries(${name} PUBLIC ${QL_LIBS})
  endif()
endfunction()

# quarbel_test(<name> SOURCES <files>... [LIBS <deps>...])
# One GoogleTest executable; its tests are discovered when CTest runs.
function(quarbel_test name)
  cmake_parse_arguments(QT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# quarbel_tests_from_dir(<prefix> LIBS <deps>...)
# One test executable per tests/*.cpp file of the current directory, named <prefix>_<stem>.
# Files under tests/ named *_fuzz.cpp are fuzz targets, not tests (see quarbel_fuzz_target).
function(quarbel_tests_from_dir prefix)
  cmake_parse_arguments(QD "" "" "LIBS" ${ARGN})
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(lib ${QD_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  foreach(src ${test_srcs})
    get_filename_component(stem ${src} NAME_WE)
    if(stem MATCHES "_fuzz$")
      continue()
    endif()
    quarbel_test(${prefix}_${stem} SOURCES ${src} LIBS ${QD_LIBS})
  endforeach()
endfunction()

# quarbel_fuzz_target(<name> SOURCE <file> [LIBS <deps>...] [RUNS <n>] [SEED_DIR <dir>])
# <file> defines LLVMFuzzerTestOneInput. With QUARBEL_FUZZ (clang) it links against libFuzzer;
# otherwise against testkit's replay driver, which runs <n> deterministic mutations of the seeds
# as a CTest test, so every build exercises the reader with malformed input.
function(quarbel_fuzz_target name)
  cmake_parse_arguments(QF "" "SOURCE;RUNS;SEED_DIR" "LIBS" ${ARGN})
  if(NOT QF_RUNS)
    set(QF_RUNS 20000)
  endif()
  add_executable(${name} ${QF_SOURCE})
  target_link_libraries(${name} PRIVATE ${QF_LIBS})
  if(QUARBEL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE quarbel_fuzz_driver)
    if(QF_SEED_DIR)
      add_test(NAME ${name} COMMAND ${name} -runs=${QF_RUNS} ${QF_SEED_DIR})
    else()
      add_test(NAME ${name} COMMAND ${name} -runs=${QF_RUNS})
    endif()
  endif()
endfunction()

# quarbel_benchmark(<name> SOURCES <files>... [LIBS <deps>...]): built, never run by CI; run by
# scripts/bench. <name> is bench_<library>_<subject> (bench_<library> when the subject would
# repeat the library's name).
function(quarbel_benchmark name)
  cmake_parse_arguments(QB "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUARBEL_BENCH)
    return()
  endif()
  if(NOT name MATCHES "^bench_")
    message(FATAL_ERROR "benchmark ${name}: benchmark programs are named bench_<library>[_<subject>]")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARBEL_BENCHMARKS ${name})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${QB_SOURCES})
  target_link_libraries(${name} PRIVATE ${QB_LIBS} benchmark::benchmark benchmark::benchmark_main
    Threads::Threads)
endfunction()
