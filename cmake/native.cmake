# Linux: the logic against the test double, under GoogleTest.
set(VELMO_SANITIZE "" CACHE STRING "Sanitizers for the native build, e.g. address,undefined or thread")
if(VELMO_SANITIZE)
  add_compile_options(-fsanitize=${VELMO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMO_SANITIZE})
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(velmo_logic PUBLIC ZLIB::ZLIB)
enable_testing()

file(GLOB_RECURSE UNIT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${UNIT_SOURCES})
target_link_libraries(unit_tests PRIVATE velmo_logic GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(unit_tests PRIVATE tests/unit)

include(GoogleTest)
# One process per test: the launcher's process-wide values start fresh each time.
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
