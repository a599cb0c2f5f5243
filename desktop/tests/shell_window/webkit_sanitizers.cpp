// The sanitizers' defaults for a test program that loads GTK and WebKit
// (link this file into it). GTK, fontconfig and JavaScriptCore keep
// allocations for the life of the process, which LeakSanitizer would report;
// our own code's leaks are still reported. JavaScriptCore is built without
// RTTI, and its calls into libstdc++'s inline shared_ptr code bind to this
// program's instrumented copy, whose vptr check then cannot read
// JavaScriptCore's control blocks: those reports, located in
// shared_ptr_base.h, are suppressed (webkit_sanitizers.supp); every other
// check stays on.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

// The table of suppressions used is not printed at the exit: the tests read
// the app's standard error, which holds only what the app itself says.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __ubsan_default_options() {
  return "suppressions=" QVL_SOURCE_DIR "/desktop/tests/shell_window/webkit_sanitizers.supp";
}
