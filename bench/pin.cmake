find_package(OpenSSL REQUIRED)
add_executable(pin_bench ${CMAKE_CURRENT_LIST_DIR}/pin_bench.cpp)
target_link_libraries(pin_bench PRIVATE tavrin_managedlock OpenSSL::Crypto benchmark::benchmark)
