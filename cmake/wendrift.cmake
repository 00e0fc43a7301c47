# Every function and variable in a section of its own, so that the
# executable's link can place the code an idle daemon's start runs side by
# side by name (src/app/startup_code.ld) and drop what nothing refers to,
# vtables included; set for every target, so that the shared precompiled
# header matches each package's flags.
add_compile_options(-ffunction-sections -fdata-sections)

# One static library per folder under src/, with the folder's *_test.cpp files
# built into one test binary beside it.
#
#   wendrift_package(NAME <name> [ASIO] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# ASIO makes the package reuse the shared precompiled Asio/Beast header.
function(wendrift_package)
  cmake_parse_arguments(P "ASIO" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(target wd_${P_NAME})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    if(P_ASIO)
      target_precompile_headers(${target} REUSE_FROM wd_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(tests AND BUILD_TESTING)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(P_ASIO)
      target_precompile_headers(${P_NAME}_test REUSE_FROM wd_pch)
    endif()
    gtest_discover_tests(${P_NAME}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "WENDRIFT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
