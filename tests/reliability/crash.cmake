# Crash consistency: the real daemon killed at random moments of a stream of
# signed commands and restarted each time. TAVRIN_SOAK=1 runs the long form.
tavrin_test(reliability_crash_test SOURCES crash_test.cpp
  DEPS tavrin_e2e_device tavrin_command tavrin_config tavrin_managedlock
       tavrin_desktop tavrin_api tavrin_loopback_testclient)
add_dependencies(reliability_crash_test tavrin-device-helper fakemac-tool)
