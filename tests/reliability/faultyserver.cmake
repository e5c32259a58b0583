# The real daemon against a misbehaving local management server.
tavrin_test(reliability_faultyserver_test SOURCES faultyserver_test.cpp
  DEPS tavrin_e2e_device)
add_dependencies(reliability_faultyserver_test tavrin-device-helper fakemac-tool)
