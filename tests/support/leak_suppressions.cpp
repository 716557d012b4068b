// Linked into every unit-test program; read by the leak checker of the
// sanitizer build. What it names keeps state until its thread or the
// process ends, which is no leak of ours:
// - pango, cairo and their fonts: the caches of fixtures that draw;
// - OpenSSL (under libcurl): a little state for each thread that called it,
//   freed as the thread ends, so a detached worker still ending when the
//   test program exits leaves it behind.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libcrypto.so\n";
}
