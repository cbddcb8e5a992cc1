# Extension modules built only for the tests (KORVELL_TEST_MODULES=ON): they exercise the support library.
# They live in a package of their own, so that scanning korvell_core never imports them.
korvell_module(korvell_probes._probe tests/interop/probe.cpp)
korvell_module(korvell_probes._probe_flaky tests/interop/probe_flaky.cpp)
korvell_module(korvell_probes._async_probe tests/interop/async_probe.cpp)
