# Shared helpers for the project's targets.

include(GoogleTest)

set(TARVEX_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)
set(TARVEX_MODEL_INCLUDE ${PROJECT_SOURCE_DIR}/platform)

# Time limits of a test and of a fault sweep (which runs its scenario once per failure point). ThreadSanitizer
# makes each run several times slower, the sweeps' allocation-heavy runs most of all.
set(TARVEX_TEST_TIMEOUT 600)
set(TARVEX_SWEEP_TIMEOUT 600)
if(TARVEX_SANITIZE STREQUAL "tsan")
  set(TARVEX_TEST_TIMEOUT 1200)
  set(TARVEX_SWEEP_TIMEOUT 1800)
endif()

# A library of a model folder: modern C++, sees the seam and the other models' internal headers.
function(tarvex_model_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${TARVEX_PLATFORM_INCLUDE} ${TARVEX_MODEL_INCLUDE})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# System code (the driver image): kernel-style C++, no exceptions or RTTI, sees only the seam.
function(tarvex_system_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${TARVEX_PLATFORM_INCLUDE})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# tarvex_add_test(NAME n [DISCOVER] SOURCES ... LIBS ... LABELS kind module...)
# DISCOVER registers each test case as a ctest entry of its own (n.Suite.Case), so that -j spreads them.
function(tarvex_add_test)
  cmake_parse_arguments(T "DISCOVER" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarvex_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${T_NAME} REUSE_FROM tarvex_test_main)
  if(T_DISCOVER)
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${TARVEX_TEST_TIMEOUT})
    # Discovery passes no list-valued property: the labels go on the folder, which gives them to its tests.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${TARVEX_TEST_TIMEOUT})
  endif()
endfunction()
