#pragma once
// Fixtures that draw with pango and cairo leave font caches that live until
// the process ends; the sanitizer build's leak checker is told so. Include
// from exactly one file of a test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n";
}
