# Remote-support frames: capture, scaling and JPEG through the app's own code,
# and the pace through the daemon's relay (bench/frame_encode.sh runs it).
if(TARGET tavrin_app_support)
  add_executable(frame_encode_bench frame_encode_bench.cpp)
  target_link_libraries(frame_encode_bench PRIVATE tavrin_app_support)
endif()
