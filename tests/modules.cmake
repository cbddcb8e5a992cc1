# Extension modules built only for the tests (KORVELL_TEST_MODULES=ON): they exercise the support library.
korvell_module(korvell_core._probe tests/interop/probe.cpp)
korvell_module(korvell_core._probe_flaky tests/interop/probe_flaky.cpp)
korvell_module(korvell_core._async_probe tests/interop/async_probe.cpp)
