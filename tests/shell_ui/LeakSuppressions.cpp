// fontconfig and D-Bus keep their state until the process ends; LeakSanitizer
// would report it at exit of every test that draws text.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
