# Artifact download through the daemon's client and executor sink, against the
# local server over loopback TLS (bench/download.sh runs it beside curl).
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_link_libraries(download_bench PRIVATE tavrin_api tavrin_software tavrin_statefile)
