# Windows: the launcher executable, the Windows-side tests and the test tools.
enable_language(RC)

set(WIN_LIBS ws2_32 iphlpapi shell32 ole32 user32 advapi32 uuid winhttp bcrypt wintrust crypt32)
# The launcher links none of the DLLs that only a later action needs (an update,
# a problem report, a listener that answers): it loads them then, from System32
# (platform/windows/late_dll.h). A direct call to one of them fails to link.
set(LAUNCHER_LIBS ws2_32 shell32 ole32 user32 advapi32 uuid)
# zlib for the problem report's zip, linked statically (Debian's libz-mingw-w64-dev).
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE zlib.h REQUIRED)
target_link_libraries(velmo_logic PUBLIC ${ZLIB_STATIC})
target_include_directories(velmo_logic PUBLIC ${ZLIB_INCLUDE})
# Static and self-contained; no time stamp or build path in the image so that
# two builds of one commit are byte-identical. Sections on whole pages in the
# file as in memory, so that Wine maps the image from the file instead of
# reading it into private memory (Windows maps it so either way).
set(WIN_LINK -static -municode -Wl,--no-insert-timestamp -Wl,--gc-sections -s -Wl,--file-alignment=4096)
add_compile_options(-municode -ffunction-sections -fdata-sections
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# SQLite's amalgamation (fetched and checked by scripts/setup.sh), for the check
# of backups: small rather than fast, no extensions, no deprecated interfaces.
set(SQLITE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite)
add_library(velmo_sqlite STATIC ${SQLITE_DIR}/sqlite3.c)
target_include_directories(velmo_sqlite PUBLIC ${SQLITE_DIR})
target_compile_options(velmo_sqlite PRIVATE -Os -w)
target_compile_definitions(velmo_sqlite PRIVATE
  SQLITE_THREADSAFE=2 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_OMIT_DECLTYPE SQLITE_OMIT_AUTHORIZATION SQLITE_OMIT_COMPLETE SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_OMIT_GET_TABLE SQLITE_OMIT_TCL_VARIABLE SQLITE_WIN32_NO_ANSI
  SQLITE_MAX_EXPR_DEPTH=0 SQLITE_USE_ALLOCA SQLITE_UNTESTABLE)

# The launcher's own code asks no type of a value at run time; without the
# type tables its image stays under 1.5 MiB.
target_compile_options(velmo_logic PRIVATE -fno-rtti)

file(GLOB WIN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/launcher/platform/windows/*.cpp)
add_library(velmo_windows STATIC ${WIN_SOURCES})
target_link_libraries(velmo_windows PUBLIC velmo_logic velmo_sqlite)
target_compile_options(velmo_windows PRIVATE -fno-rtti)

add_executable(launcher WIN32 launcher/main.cpp resources/launcher.rc)
set_target_properties(launcher PROPERTIES OUTPUT_NAME "Velmo Books")
target_link_libraries(launcher PRIVATE velmo_windows ${LAUNCHER_LIBS})
target_link_options(launcher PRIVATE ${WIN_LINK} -mwindows)
target_compile_options(launcher PRIVATE -fno-rtti)
configure_file(resources/app.manifest.in ${GENERATED_DIR}/app.manifest @ONLY)
set_property(SOURCE resources/launcher.rc APPEND PROPERTY
  OBJECT_DEPENDS ${GENERATED_DIR}/app.manifest ${GENERATED_DIR}/version.h)
target_include_directories(launcher PRIVATE resources ${GENERATED_DIR})

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)

file(GLOB WINTEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*.cpp)
add_executable(windows_tests ${WINTEST_SOURCES})
target_link_libraries(windows_tests PRIVATE velmo_windows gtest gtest_main ${WIN_LIBS})
target_link_options(windows_tests PRIVATE -static -municode)
# The DLL that the DLL search test finds planted beside windows_tests.exe.
add_library(velmo_planted SHARED tests/windows/fixtures/planted.cpp)
set_target_properties(velmo_planted PROPERTIES PREFIX "")
target_link_options(velmo_planted PRIVATE -static)
add_dependencies(windows_tests velmo_planted)

# Small Windows programs used by the tests: one executable per source file.
file(GLOB TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/tools/*.cpp)
foreach(tool_source ${TOOL_SOURCES})
  get_filename_component(tool ${tool_source} NAME_WE)
  add_executable(${tool} ${tool_source})
  target_link_libraries(${tool} PRIVATE ${WIN_LIBS})
  target_link_options(${tool} PRIVATE -static -municode)
  target_include_directories(${tool} PRIVATE launcher)
endforeach()
# The footprint benchmark's floor: a GUI program linked like the launcher, for a fair size.
target_link_options(tray_floor PRIVATE ${WIN_LINK} -mwindows)

# The release folder: the launcher beside the sample server bundle, laid out as installed.
set(RELEASE_DIR ${PROJECT_BINARY_DIR}/release)
set(NODE_EXE ${PROJECT_SOURCE_DIR}/third_party/node/node.exe)
add_custom_target(release ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RELEASE_DIR}/runtime
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:launcher> ${RELEASE_DIR}/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/bundle/run.js
          ${PROJECT_SOURCE_DIR}/bundle/backup.js ${RELEASE_DIR}/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NODE_EXE} ${RELEASE_DIR}/runtime/node.exe
  DEPENDS launcher
  COMMENT "Assembling the release folder"
  VERBATIM)

# Benchmarks (not tests): one executable per source file, with the launcher's code.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/bench/*.cpp)
foreach(bench_source ${BENCH_SOURCES})
  get_filename_component(bench ${bench_source} NAME_WE)
  add_executable(${bench} ${bench_source})
  target_link_libraries(${bench} PRIVATE velmo_windows ${WIN_LIBS} psapi)
  target_link_options(${bench} PRIVATE -static -municode)
endforeach()
