# pontis_module(NAME SOURCES ... DEPS ...): one static library per module, pontis_NAME.
function(pontis_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pontis_${name} STATIC ${M_SOURCES})
  target_include_directories(pontis_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pontis_${name} PUBLIC ${M_DEPS})
endfunction()

# pontis_unit_test(NAME SOURCES ... DEPS ...): a GoogleTest executable labelled "unit".
function(pontis_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# pontis_integration_test(NAME SOURCES ... DEPS ...): needs the built binary and real peers.
function(pontis_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PONTIS_BINARY="$<TARGET_FILE:pontis-remote>"
    PONTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} pontis-remote)
  gtest_discover_tests(${name} PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
endfunction()
