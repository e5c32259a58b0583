# Hostile local clients against the daemon's two loopback endpoints.
tavrin_test(reliability_hostile_test SOURCES hostile_test.cpp
  DEPS tavrin_e2e_device tavrin_loopback_testclient)
add_dependencies(reliability_hostile_test tavrin-device-helper fakemac-tool)
