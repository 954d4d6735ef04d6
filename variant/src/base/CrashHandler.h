#ifndef BASE_CRASHHANDLER_H
#define BASE_CRASHHANDLER_H

// Installs the crash report for SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV
// (signal, platform lines and a backtrace on standard error, then the default
// action, so the exit status still tells the signal) and a terminate handler
// that prints the text of the exception that escaped before aborting.
void install_crash_handlers();

// Lines describing the operating system and the processor, each ending in a
// newline; built once into a static 1024-byte buffer. Null when it cannot be
// built.
const char* cpu_os_info();

#endif
