// LeakSanitizer, in the tests that open a display: what libXt and libX11 keep
// after a display has been opened and closed is theirs, not ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libXt.so\nleak:libX11.so\n";
}
