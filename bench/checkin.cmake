add_executable(checkin_bench ${CMAKE_CURRENT_LIST_DIR}/checkin_bench.cpp)
target_link_libraries(checkin_bench PRIVATE tavrin_helper)

# For the enrollment pickup figure without folder watches (bench/daemon_idle.sh).
add_library(noinotify SHARED ${CMAKE_CURRENT_LIST_DIR}/noinotify.c)
set_target_properties(noinotify PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
