// A tiny shared library for the loader's tests: one exported function.
extern "C" __attribute__((visibility("default"))) int mailvane_test_module_answer() { return 42; }
