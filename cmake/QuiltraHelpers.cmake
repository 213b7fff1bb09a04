# quiltra_subsystem_library(<target> [LIBS ...])
#   One library per subsystem folder: every .cpp below the folder except tests and benchmarks.
function(quiltra_subsystem_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|_bench\\.cpp$|_main\\.cpp$|/testdata/")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  # The checkout's path lives in one generated header, included only where it is used, so that
  # compiler-cache entries stay valid for every other unit of a checkout in another folder.
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# quiltra_shared_memory_need(<out-var> <GiB>)
#   The test properties of a test that holds up to <GiB> GiB of shared memory at once. Camera rings
#   take their pages (1 GiB per camera) when they are made, so such tests hold real memory: CTest
#   runs no more of them at once than the "shared_memory_gib" slots of the resource file that
#   scripts/test writes and hands to CTest allow. Without that file they run as other tests do.
function(quiltra_shared_memory_need out gib)
  set(${out} RESOURCE_GROUPS "shared_memory_gib:${gib}" PARENT_SCOPE)
endfunction()

# quiltra_subsystem_tests(<subsystem> LIBS ... [SERVER_PROCESS_DIRS <folder>...]
#                         [BESIDE_PROCESS_DIRS <folder>...] [SHARED_MEMORY <folder> <GiB> ...])
#   One test program per folder holding *_test.cpp files; tests are named "<folder>/<Suite>.<Case>"
#   so that `ctest -R camera/` runs one room. The tests of SERVER_PROCESS_DIRS (folders relative to
#   the checkout, e.g. server/app) start the built server, one at a time (QuiltraProcessTest's lock):
#   CTest runs them one after another and first, so that no test slot sits waiting on that lock and
#   their chain, the longest of the run, starts at once. The tests of BESIDE_PROCESS_DIRS start
#   servers without cameras and time nothing: one at a time among themselves (a lock of their own),
#   started next, beside that chain at the other tests' lower priority. Each SHARED_MEMORY pair names
#   a folder whose tests hold up to <GiB> GiB of shared memory (quiltra_shared_memory_need).
function(quiltra_subsystem_tests subsystem)
  cmake_parse_arguments(ARG "" "" "LIBS;SERVER_PROCESS_DIRS;BESIDE_PROCESS_DIRS;SHARED_MEMORY" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(dirs "")
  foreach(test ${tests})
    get_filename_component(dir ${test} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir ${dirs})
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" exe "test_${rel}")
    add_executable(${exe} ${dir_tests})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
    quiltra_test_program_options(${exe})
    if(QUILTRA_TEST_OPTIMIZATION)
      target_compile_options(${exe} PRIVATE
        $<$<CONFIG:RelWithDebInfo,Release>:${QUILTRA_TEST_OPTIMIZATION}>)
    endif()
    set(scheduling "")
    if(rel IN_LIST ARG_SERVER_PROCESS_DIRS)
      set(scheduling RESOURCE_LOCK quiltra_server_process COST 1000)
    elseif(rel IN_LIST ARG_BESIDE_PROCESS_DIRS)
      set(scheduling RESOURCE_LOCK quiltra_server_process_beside COST 900)
    endif()
    if(QUILTRA_BESIDE_PROCESS_TESTS AND NOT rel IN_LIST ARG_SERVER_PROCESS_DIRS)
      # gtest_discover_tests starts the program, and each of its tests, through this prefix.
      set_target_properties(${exe} PROPERTIES
        CROSSCOMPILING_EMULATOR "${QUILTRA_BESIDE_PROCESS_TESTS}")
    endif()
    list(FIND ARG_SHARED_MEMORY "${rel}" at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET ARG_SHARED_MEMORY ${at} gib)
      quiltra_shared_memory_need(need ${gib})
      list(APPEND scheduling ${need})
    endif()
    gtest_discover_tests(${exe} TEST_PREFIX "${rel}/" DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QUILTRA_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600 ${scheduling})
  endforeach()
endfunction()

# quiltra_test_program_options(<target>)
#   Test programs and benchmarks carry only line tables (QUILTRA_TEST_DEBUG_INFO) in builds with
#   debug information: enough to name the place of a crash, at about two thirds of the compile
#   time of full debug information.
function(quiltra_test_program_options target)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:Debug,RelWithDebInfo>:${QUILTRA_TEST_DEBUG_INFO}>)
endfunction()
