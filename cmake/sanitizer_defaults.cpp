// Linked into every executable of a sanitizer build, so that the tests, the
// daemon they start and a binary run by hand all stop at the first finding
// and say where it happened. ASAN_OPTIONS and UBSAN_OPTIONS still override.

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
